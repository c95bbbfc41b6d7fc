#pragma once

#include "bootsession.h"
#include "outcome.h"
#include "sequence.h"

#include <QString>

#include <functional>

namespace quillmar {

class ByteChannel;
class Clock;
class Outputs;
class PortOpener;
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
    // Told as each attempt ends (attempts count from 1), before any next one;
    // an update that ends before its first attempt (no image, no adapter, the
    // port unavailable) or is called off still ends one, so the last call
    // always carries the outcome the update returns.
    std::function<void(int attempt, UpdateOutcome outcome, bool retrying)> attemptEnded;
    // Asked, with the port still open, the attempt's outcome and the status it left, before
    // a further attempt would start; false ends the update with the outcome
    // of the attempt that just failed. Unset: every retry allowed goes ahead.
    // The automatic loop uses it to make sure the board that failed is the
    // one still on the line, not the next one put in its place.
    std::function<bool(ByteChannel &port, UpdateOutcome outcome, const StatusBytes &left)> mayRetry;
    // Passed to every attempt (RunUpdate): an attempt it ends as
    // BoardReplaced is never retried, the board on the line being another.
    BoardCheck sameBoard;
};

// What the worker thread does for one update: find the adapter (unless a port
// is named), open and set up its port, run the update, close the port, all
// through ports. Every step is logged.
//
// portName is the last port found; a failed search leaves it as it was.
// A clock that throws UpdateCancelled ends the update early and silently,
// with the port closed, as UpdateOutcome::Cancelled.
UpdateOutcome ExecuteUpdate(const UpdateJob &job, PortOpener &ports, Outputs &out, Clock &clock, StatusBytes &status,
                            QString &portName);

} // namespace quillmar
