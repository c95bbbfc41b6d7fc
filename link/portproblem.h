#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

namespace quillmar {

// What stands between the tool and a serial port, as data: each front end
// words it in its own way.
struct PortProblem
{
    enum class Kind {
        Missing,         // nothing at the path, or where its links lead
        Detached,        // the device node is there, the adapter behind it is gone
        LinkLoop,        // its links go round (or deeper than the system follows them)
        NotSerialDevice, // a file, a directory, or a device that is no terminal
        NoPermission,    // the user may not open it
        InUse,           // another program (or this one) holds it
        ModemManager,    // ModemManager runs and may probe it
        SystemError,     // anything else the system said: error
    };

    Kind kind = Kind::Missing;
    // The port as the user named it, a bare name as its path in /dev.
    QString port;
    // The device behind port when links lead elsewhere; for Missing, where the
    // links lead when port is one. Empty otherwise.
    QString device;
    std::optional<pid_t> pid; // InUse: the holder, when it can be told
    QString process;          // InUse: the holder's name, when it can be told
    bool heldHere = false;    // InUse: the holder is this very process
    int error = 0;            // SystemError: the errno value
};

} // namespace quillmar
