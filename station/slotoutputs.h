#pragma once

#include "attemptreport.h"
#include "forwardingoutputs.h"
#include "outputs.h"

namespace quillmar {

// What one slot of the station reports through: the log and progress of its
// update, and how each attempt ended. Each front end renders it its own way.
class SlotOutputs : public Outputs
{
public:
    // An attempt ended; the next one, when retrying, follows at once.
    virtual void attemptEnded(const AttemptReport &report, bool retrying) = 0;
};

// A slot's outputs passed on whole to an inner one (see ForwardingOutputs).
template <class Interface = SlotOutputs, class Inner = SlotOutputs>
class ForwardingSlotOutputs : public ForwardingOutputs<Interface, Inner>
{
public:
    using ForwardingOutputs<Interface, Inner>::ForwardingOutputs;

    void attemptEnded(const AttemptReport &report, bool retrying) override
    {
        this->inner().attemptEnded(report, retrying);
    }
};

} // namespace quillmar
