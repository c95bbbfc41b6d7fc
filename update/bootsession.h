#pragma once

#include "protocol.h"

#include <chrono>

namespace quillmar {

class ByteChannel;
class Clock;
class Outputs;

// How a request waits for its reply.
enum class Pace {
    // The request's whole fixed wait, then the read: what every boot loader
    // is built for, and the default everywhere.
    Fixed,
    // No longer than the fixed wait, but on as soon as the reply is complete;
    // only for devices known to answer promptly.
    Reply,
};

struct LineTiming
{
    Pace pace = Pace::Fixed;
    // Extra time the read after a request's wait gives a late first byte.
    std::chrono::milliseconds grace{0};
};

// Everything one update talks through: the line, the clock, the outputs, the
// status bytes and the target byte of every request.
class BootSession
{
public:
    static constexpr std::chrono::milliseconds kMaxGrace{1000};
    // How often a long wait for a reply is told to the outputs (stepPolled()).
    static constexpr std::chrono::milliseconds kStepTick{1000};

    BootSession(ByteChannel &port, Clock &clock, Outputs &out, StatusBytes &status, quint8 target,
                LineTiming timing = {});

    // Purge, write, the request's wait, then one read of at most ReplyMax
    // bytes into the frame. True when anything came back.
    bool Transact(BootFrame &frame);

    // Asks for the status bytes. Unanswered: logs it and keeps the old values.
    bool PollStatus();

    void sleep(std::chrono::milliseconds duration);

    Outputs &out() { return m_out; }
    const StatusBytes &status() const { return m_status; }
    quint8 target() const { return m_target; }

private:
    void awaitReply(quint32 count, std::chrono::milliseconds wait);

    ByteChannel &m_port;
    Clock &m_clock;
    Outputs &m_out;
    StatusBytes &m_status;
    quint8 m_target;
    LineTiming m_timing;
};

} // namespace quillmar
