#pragma once

#include "outputs.h"

namespace quillmar {

// Outputs that show nothing: for a load or an update whose numbers are shown
// some other way, or not at all.
class SilentOutputs : public Outputs
{
public:
    void LogLine(const LogMessage &) override {}
    void setMaximum(qint32) override {}
    void setPosition(qint32) override {}
    void advance(qint32) override {}
};

} // namespace quillmar
