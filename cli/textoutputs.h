#pragma once

#include "flashoutputs.h"

namespace quillmar {

// The log lines on stdout as the window shows them, each prefixed with its
// port when several updates run at once.
class TextOutputs : public FlashOutputs
{
public:
    using FlashOutputs::FlashOutputs;

    void LogLine(const LogMessage &message) override;
};

} // namespace quillmar
