#pragma once

#include "deviceserver.h"
#include "options.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <csignal>
#include <memory>
#include <sys/types.h>
#include <vector>

// umockdev's own name for its testbed type, declared here so that GLib stays
// out of this header.
using UMockdevTestbed = struct _UMockdevTestbed; // NOLINT(bugprone-reserved-identifier)

namespace quillmar {

struct TestbedOptions
{
    // The adapters' tty names, then the names replugged adapters take in turn.
    QStringList ttys{QStringLiteral("ttyACM0")};
    // Adapters pulled out and plugged back in, in time order.
    std::vector<PlugEvent> plugEvents;
    // Answer the tool's modem-line ioctls (DTR, RTS) as a cdc_acm tty would.
    // Off by default: with a handler attached, umockdev routes every read and
    // write on the tty through this process as well, and the extra hop now
    // and then costs more than the 10 ms a data frame's answer may take.
    bool modemLines = false;
    bool verbose = false; // every request and reply, and every plug, to stderr
};

// Adapter k's (1-based) USB serial number.
QString AdapterSerialNumber(int k);

// Runs this program again under umockdev's preload unless it already is:
// sending udev events needs the preload in the sending process too. Returns
// only when that cannot be done.
void RestartUnderPreload(char *argv[]);

// A umockdev testbed with one fake USB adapter 0483:5740 per device model,
// each tty served by its model in real time on a thread of its own, and a
// command run inside it while adapters are pulled out and plugged back in as
// asked.
class Testbed
{
public:
    // The models must outlive the testbed.
    Testbed(const std::vector<DeviceModel *> &models, TestbedOptions options);
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Plugs the adapters in, runs the command and waits for it. Returns the
    // command's exit status, 128 + signal if it was killed, 125 if the
    // testbed could not be set up, 127 if the command could not be started.
    int run(const QList<QByteArray> &command);

private:
    struct Adapter;

    bool plugIn(Adapter &adapter);
    void unplug(Adapter &adapter);
    void sendEvent(const QByteArray &sysPath, const char *action);
    pid_t spawn(const QList<QByteArray> &command);
    int supervise(pid_t child);
    void log(const QString &line) const;

    TestbedOptions m_options;
    UMockdevTestbed *m_testbed = nullptr;
    QByteArray m_root;
    DeviceServer::Clock::time_point m_start;
    std::vector<std::unique_ptr<Adapter>> m_adapters;
    int m_nextTty = 0; // in m_options.ttys: the name the next plug-in takes
    sigset_t m_watched{};
};

} // namespace quillmar
