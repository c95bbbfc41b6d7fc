#pragma once

#include "devicemodel.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace quillmar {

struct TestbedOptions
{
    QString tty = QStringLiteral("ttyACM0"); // the first adapter's; the others count on from it
    int unplugAfterMs = -1;                  // -1: stays plugged in
    // Answer the tool's modem-line ioctls (DTR, RTS) as a cdc_acm tty would.
    // Off by default: with a handler attached, umockdev routes every read and
    // write on the tty through this process as well, and the extra hop now
    // and then costs more than the 10 ms a data frame's answer may take.
    bool modemLines = false;
    bool verbose = false; // every request and reply to stderr
};

// The tty names of `count` adapters, counting on from the number `first` ends in.
QStringList AdapterTtyNames(const QString &first, int count);

// Adapter k's (1-based) USB serial number.
QString AdapterSerialNumber(int k);

// Runs the command with one fake USB adapter 0483:5740 per model present
// (umockdev), each tty served by its own model in real time on a thread of its
// own. Returns the command's exit status, 128 + signal if it was killed, 125 if
// the testbed could not be set up, 127 if the command could not be started.
int RunInTestbed(const std::vector<DeviceModel *> &models, const TestbedOptions &options, const QStringList &command);

} // namespace quillmar
