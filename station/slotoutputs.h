#pragma once

#include "attemptreport.h"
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

} // namespace quillmar
