#pragma once

#include "exitstatus.h"
#include "options.h"
#include "recordslocation.h"

namespace quillmar {

class Console;

// --history and --summary: reads the records at location, filtered as the
// options ask, and prints them on stdout as text, JSON Lines or CSV. The
// store is only read (a file read-only): a file that is not there yet, or one
// without the records table, holds no records. A server's spool, left by a
// run while the server was away, is sent there first when it answers, and
// said (stderr) to be waiting when it does not. Exit 1 when the store cannot
// be read or --image cannot be loaded.
ExitStatus PrintRecords(const FlashOptions &options, const RecordsLocation &location, Console &console);

} // namespace quillmar
