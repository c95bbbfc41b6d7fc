#pragma once

#include "channel.h"

#include <QString>

#include <memory>
#include <optional>

namespace quillmar {

// How an update gets at its line: the search for the adapter and the opening
// of a port. The serial ports in the tools, a simulated device in tests.
class PortOpener
{
public:
    virtual ~PortOpener() = default;
    // The adapter's port name (ttyACM0) when one is present now.
    virtual std::optional<QString> findAdapter() = 0;
    // The port, open and set up for the adapter; null when it cannot be had.
    // The port closes when the channel goes.
    virtual std::unique_ptr<ByteChannel> open(const QString &name) = 0;
};

} // namespace quillmar
