#pragma once

#include "devicemodel.h"

#include <QString>
#include <QStringList>

namespace quillmar {

struct TestbedOptions
{
    QString tty = QStringLiteral("ttyACM0");
    int unplugAfterMs = -1;  // -1: stays plugged in
    // Answer the tool's modem-line ioctls (DTR, RTS) as a cdc_acm tty would.
    // Off by default: with a handler attached, umockdev routes every read and
    // write on the tty through this process as well, and the extra hop now
    // and then costs more than the 10 ms a data frame's answer may take.
    bool modemLines = false;
};

// Runs the command with a fake USB adapter 0483:5740 present (umockdev), its
// tty served by the device model in real time. Returns the command's exit
// status, 128 + signal if it was killed, 125 if the testbed could not be set
// up, 127 if the command could not be started.
int RunInTestbed(DeviceModel &model, const TestbedOptions &options, const QStringList &command);

} // namespace quillmar
