/*
 * Picks JSON or log-line outputs for one adapter and hands either kind the same port, serial
 * number, prefix choice, progress mode and quiet setting.
 */
#include "makeflashoutputs.h"

#include "jsonoutputs.h"
#include "textoutputs.h"

namespace quillmar {

std::unique_ptr<FlashOutputs> MakeFlashOutputs(const FlashOptions &options, Console &console,
                                               const AdapterPort &adapter)
{
    // With --all but an empty port the lines stay unprefixed, as there is no port to name.
    const bool prefixed = options.all && !adapter.portName.isEmpty();
    if (options.json)
        return std::make_unique<JsonOutputs>(console, adapter.portName, adapter.serialNumber, prefixed,
                                             options.progress, options.quiet);
    return std::make_unique<TextOutputs>(console, adapter.portName, adapter.serialNumber, prefixed, options.progress,
                                         options.quiet);
}

} // namespace quillmar
