#pragma once

#include "bootsession.h"
#include "devicemodel.h"
#include "outcome.h"

#include <QByteArray>

#include <chrono>

namespace quillmar {

// One whole update of these bytes in virtual time against a healthy device:
// what the protocol alone costs, with no machine in the way.
struct VirtualUpdate
{
    UpdateOutcome outcome = UpdateOutcome::Cancelled;
    // The fixed waits and sleeps the sequence asked for; with fixed pacing,
    // the floor no real update can go below.
    std::chrono::milliseconds slept{0};
    // Everything, reads and reply-paced waits included.
    std::chrono::duration<double> elapsed{0};
};

VirtualUpdate RunVirtualUpdate(const QByteArray &bytes, const DeviceTiming &device, const LineTiming &line);

} // namespace quillmar
