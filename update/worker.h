#pragma once

#include "bootsession.h"
#include "outcome.h"

#include <QString>

#include <functional>
#include <mutex>

namespace quillmar {

class Clock;
class Outputs;
struct Image;
struct StatusBytes;

// One update as the worker thread runs it.
struct UpdateJob
{
    const Image &image;
    quint32 startAddress;
    quint8 target = 0;
    QString fixedPort; // open this one instead of searching
    LineTiming timing;
    // Further attempts, from the start of the sequence on the same port, after
    // an attempt that reached the device and did not end flashed.
    int retries = 0;
    // Told as each attempt ends (attempts count from 1), before any next one.
    std::function<void(int attempt, UpdateOutcome outcome, bool retrying)> attemptEnded;
    // Held while the port is opened and while it is closed, when several
    // updates run at once: umockdev's preload, which the simulated adapters
    // run under, shares one path buffer between threads and aborts when two
    // of them look up device files at the same moment.
    std::mutex *portLock = nullptr;
};

// What the worker thread does for one update: find the adapter (unless a port
// is named), open and set up its port, run the update, close the port. Every
// step is logged.
//
// portName is the last port found; a failed search leaves it as it was.
// A clock that throws UpdateCancelled ends the update early and silently,
// with the port closed, as UpdateOutcome::Cancelled.
UpdateOutcome ExecuteUpdate(const UpdateJob &job, Outputs &out, Clock &clock, StatusBytes &status, QString &portName);

} // namespace quillmar
