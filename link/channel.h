#pragma once

#include <QtGlobal>

#include <chrono>

namespace quillmar {

// The byte line to the adapter, as the protocol needs it: the serial port in
// the tool, a simulated device in tests. Failures are results: false or 0.
class ByteChannel
{
public:
    // How long a read waits for the first byte when nothing has arrived.
    static constexpr std::chrono::milliseconds kDefaultReadTimeout{10};

    virtual ~ByteChannel() = default;
    // Drops whatever was received and not read, and whatever is not yet sent.
    virtual bool Purge() = 0;
    virtual quint32 Write(const quint8 *data, quint32 count) = 0;
    // Returns at once with what has arrived (up to count); with nothing there,
    // waits at most readTimeout() for the first byte.
    virtual quint32 Read(quint8 *buffer, quint32 count) = 0;
    // Returns as soon as count bytes are waiting to be read (true), or once
    // `within` has passed without them (false). Reads nothing.
    virtual bool waitForBytes(quint32 count, std::chrono::milliseconds within) = 0;

    std::chrono::milliseconds readTimeout() const { return m_readTimeout; }
    void setReadTimeout(std::chrono::milliseconds timeout) { m_readTimeout = timeout; }

private:
    std::chrono::milliseconds m_readTimeout = kDefaultReadTimeout;
};

// How the protocol's fixed waits pass: the wall clock in the tool, virtual
// time in tests.
class Clock
{
public:
    // Since the clock's own beginning; only differences mean anything.
    using Time = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    // A clock may end the update from here (see WallClock::cancel), so even a
    // zero sleep is a point where an update can be called off.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    virtual Time now() const = 0;
    // A wait counted from a moment already past (a request's write), so that
    // what happened since is not waited twice. A deadline already gone is
    // still a point where the update can be called off.
    virtual void sleepUntil(Time deadline) = 0;
};

} // namespace quillmar
