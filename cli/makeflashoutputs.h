#pragma once

#include "discovery.h"
#include "flashoutputs.h"
#include "options.h"

#include <memory>

namespace quillmar {

class Console;

// The outputs for one adapter's update in the form the options ask for (log
// lines or JSON); with an empty port, for the image load and the search.
std::unique_ptr<FlashOutputs> MakeFlashOutputs(const FlashOptions &options, Console &console,
                                               const AdapterPort &adapter);

} // namespace quillmar
