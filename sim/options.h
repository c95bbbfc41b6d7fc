#pragma once

#include "devicemodel.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace quillmar {

// One simulated adapter's device: what goes wrong and how fast it answers.
struct AdapterSetup
{
    DeviceFaults faults;
    DeviceTiming timing;
};

struct SimOptions
{
    enum class Action { Run, Help, Version, Refuse };

    Action action = Action::Run;
    QString refusal; // why the arguments were refused, for "quillmar-sim: <why>"

    bool pty = false;
    QStringList command; // everything after "--"
    QString tty = QStringLiteral("ttyACM0");
    QString flashOut;
    int unplugAfterMs = -1;
    bool modemLines = false;
    bool verbose = false;
    std::vector<AdapterSetup> adapters{AdapterSetup{}}; // one per adapter, with --only applied

    static constexpr int kMaxAdapters = 8;
};

// Reads the command line (argv[0] first). Fault and timing options apply to
// every adapter, or after "--only K" to adapter K alone, until the next
// "--only". Numbers are checked in full before any narrowing.
SimOptions ParseSimOptions(const QStringList &arguments);

// The usage text --help prints and a refusal repeats.
const char *SimUsage();

} // namespace quillmar
