#pragma once

#include <QtGlobal>

#include <chrono>

// The byte line to the adapter, as the protocol needs it: the serial port in
// the tool, a simulated device in tests. Failures are results: false or 0.
class ByteChannel
{
public:
    virtual ~ByteChannel() = default;
    // Drops whatever was received and not read, and whatever is not yet sent.
    virtual bool Purge() = 0;
    virtual quint32 Write(const quint8 *data, quint32 count) = 0;
    // Returns at once with what has arrived (up to count); with nothing there,
    // waits at most 10 ms for the first byte.
    virtual quint32 Read(quint8 *buffer, quint32 count) = 0;
};

// How the protocol's fixed waits pass: the wall clock in the tool, virtual
// time in tests.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};
