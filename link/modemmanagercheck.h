#pragma once

#include "portproblem.h"

#include <QString>

#include <optional>

#include <sys/types.h>

namespace quillmar {

// Whether ModemManager may probe a port (and so upset the boot loader): it
// runs, and udev's record of the port does not tell it to leave the port
// alone (or there is no such record). Where it looks is settable for tests.
class ModemManagerCheck
{
public:
    // A ModemManager problem, or nothing when the port is safe from it.
    std::optional<PortProblem> check(const QString &nameOrPath) const;

    void setProcDirectory(const QString &directory) { m_procDirectory = directory; }
    void setUdevDataDirectory(const QString &directory) { m_udevDataDirectory = directory; }

private:
    bool modemManagerRunning() const;
    bool ignoredByModemManager(dev_t device) const;

    QString m_procDirectory = QStringLiteral("/proc");
    QString m_udevDataDirectory = QStringLiteral("/run/udev/data");
};

// ModemManagerCheck as the system is.
std::optional<PortProblem> CheckModemManager(const QString &nameOrPath);

} // namespace quillmar
