#pragma once

#include "discovery.h"
#include "exitstatus.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace quillmar {

// How the command line asks for adapters: by device (or a link to one), by
// USB serial number, every one present, or (all empty) the only one present.
struct AdapterRequest
{
    QString port;
    QString serial;
    bool all = false;
};

struct AdapterChoice
{
    // The adapters to update. Empty (and no refusal): none is present, and
    // the update's own search says so in the log as it always has.
    QList<AdapterPort> adapters;
    std::optional<ExitStatus> refusal; // set when nothing may be touched
    QString message;                   // why, for stderr (after the program's name), when refused
};

// Decides which adapters an update goes to. resolve turns a device or link
// into the device it stands for (ResolvePortPath), empty when there is none.
// A --port that is no adapter present is taken as it is (a bare serial port,
// a pseudo-terminal): opening it decides.
AdapterChoice ChooseAdapters(const QList<AdapterPort> &present, const AdapterRequest &request,
                             const std::function<QString(const QString &)> &resolve);

// One adapter as --list prints it: device, by-id link, serial number and
// description, separated by tabs (an absent one left empty), each field
// Printable.
QString AdapterLine(const AdapterPort &adapter);
// --list's line: AdapterLine's fields, then the by-path link (empty when none).
QString AdapterListLine(const AdapterPort &adapter, const QString &byPath);
// The names of --list's fields, for a person at a terminal.
QString AdapterListHeader();

} // namespace quillmar
