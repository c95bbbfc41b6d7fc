#pragma once

namespace quillmar {

// What quillmar-flash's exit status tells a script; the numbers are a contract.
enum class ExitStatus {
    Flashed = 0,    // the device confirmed the flash (with --all: every device); also --help, --list
    Failed = 1,     // it did not, or nothing could be loaded or found
    Usage = 2,      // bad arguments, an image past the end, or adapters to choose from: nothing touched
    Unrecorded = 3, // flashed, but not on the record: a record could not be kept anywhere
};

} // namespace quillmar
