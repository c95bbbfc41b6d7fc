#pragma once

#include <QString>

class Clock;
class Outputs;
struct Image;
struct StatusBytes;

// What the worker thread does for one update: find the adapter (unless a port
// is named), open and set up its port, run the update, close the port. Every
// step is logged; true only when the device confirmed the flash.
//
// portName is the last port found; a failed search leaves it as it was.
// A clock that throws UpdateCancelled ends the update early and silently,
// with the port closed.
struct UpdateJob
{
    const Image &image;
    quint32 startAddress;
    quint8 target = 0;
    QString fixedPort;  // open this one instead of searching
};

bool ExecuteUpdate(const UpdateJob &job, Outputs &out, Clock &clock, StatusBytes &status, QString &portName);
