#pragma once

#include "devicemodel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace quillmar {

// One simulated adapter's device: what goes wrong, how fast it answers, and
// which boards sit behind it.
struct AdapterSetup
{
    DeviceFaults faults;
    DeviceTiming timing;
    DeviceBoards boards;
};

// An adapter pulled out or plugged back in, some time after the start.
struct PlugEvent
{
    int adapter = 0; // 0-based
    int atMs = 0;
    bool plugIn = false;
};

struct SimOptions
{
    enum class Action { Run, Help, Version, Refuse };

    Action action = Action::Run;
    QString refusal; // why the arguments were refused, for "quillmar-sim: <why>"

    bool pty = false;
    QStringList command; // everything after "--"
    QString tty = QStringLiteral("ttyACM0");
    bool ttyGiven = false; // --tty was given: those names or none
    QString flashOut;
    int unplugAfterMs = -1;
    std::vector<PlugEvent> plugEvents; // --unplug and --replug, in time order
    bool modemLines = false;
    bool verbose = false;
    std::vector<AdapterSetup> adapters{AdapterSetup{}}; // one per adapter, with --only applied

    static constexpr int kMaxAdapters = 8;

    int replugs() const;
    // The adapters' tty names, then one for each replug in time order.
    QStringList ttyNames() const;
};

// Reads the command line (argv[0] first). Fault and timing options apply to
// every adapter, or after "--only K" to adapter K alone, until the next
// "--only". Numbers are checked in full before any narrowing.
SimOptions ParseSimOptions(const QStringList &arguments);

// The usage text --help prints and a refusal repeats.
QByteArray SimUsage();

// `count` tty names counting on from the number `first` ends in; empty when
// that cannot be done (no number, or past 255). One name needs no number.
QStringList AdapterTtyNames(const QString &first, int count);

} // namespace quillmar
