#pragma once

#include "exitstatus.h"
#include "options.h"
#include "recordslocation.h"

namespace quillmar {

class Console;

// --history and --summary: reads the records at location, filtered as the
// options ask, and prints them on stdout as text, JSON Lines or CSV. A file
// that is not there yet holds no records. Exit 1 when the store cannot be
// read or --image cannot be loaded.
ExitStatus PrintRecords(const FlashOptions &options, const RecordsLocation &location, Console &console);

} // namespace quillmar
