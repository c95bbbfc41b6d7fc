#pragma once

#include <QString>

namespace quillmar {

// What one run of the hook came to.
struct HookReport
{
    enum class End {
        Exited,     // by itself: exitCode
        Signalled,  // by a signal not ours: signal
        TimedOut,   // past its time-out, ended by SIGTERM (or SIGKILL)
        Stopped,    // a second stop of the station ended it
        NotStarted, // could not be run: detail says why
    };
    QString program; // the program's file name, as the tile shows it
    End end = End::NotStarted;
    int exitCode = 0;
    int signal = 0;
    QString detail; // the first line it wrote on stderr, or why it did not start
    double seconds = 0;

    bool ok() const { return end == End::Exited && exitCode == 0; }
    // "exit 3", "signal 9", "timed out", "stopped", "not started": the record's hook_status.
    QString status() const;
};

} // namespace quillmar
