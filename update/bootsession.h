#pragma once

#include "channel.h"
#include "protocol.h"

#include <chrono>
#include <optional>

namespace quillmar {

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
    // Under reply pacing only: the pause after a status poll that ends no
    // wait, in place of the sequence's own (never longer than it). Each wait
    // still gives up after the time its own pauses would take.
    std::optional<std::chrono::milliseconds> poll = std::nullopt;
};

// Everything one update talks through: the line, the clock, the outputs, the
// status bytes and the target byte of every request.
class BootSession
{
public:
    static constexpr std::chrono::milliseconds kMaxGrace{1000};
    static constexpr std::chrono::milliseconds kMinPoll{10};
    static constexpr std::chrono::milliseconds kMaxPoll{1000};
    // How often a long wait for a reply is told to the outputs (stepPolled()).
    static constexpr std::chrono::milliseconds kStepTick{1000};

    BootSession(ByteChannel &port, Clock &clock, Outputs &out, StatusBytes &status, quint8 target,
                LineTiming timing = {});

    // Purge, write, the request's wait, then one read of at most ReplyMax
    // bytes into the frame. True when anything came back.
    bool Transact(BootFrame &frame) { return exchange(frame, false) != 0; }
    // The same, returning how many bytes came back; whole: a reply that the
    // first read cut short is read on until it is whole or nothing more comes.
    quint32 exchange(BootFrame &frame, bool whole);

    // Asks for the status bytes. Unanswered: logs it and keeps the old values.
    bool PollStatus();
    // Whether the last poll's reply carried both status bytes (a shorter one
    // leaves the second byte as it was).
    bool statusWhole() const { return m_statusWhole; }

    void sleep(std::chrono::milliseconds duration);
    Clock::Time now() const;

    // The pause after a status poll where the sequence prescribes `prescribed`.
    std::chrono::milliseconds pollPause(std::chrono::milliseconds prescribed) const;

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
    // When the last "no reply" was logged: polled often, a silent device
    // would otherwise fill the log many times a second.
    std::optional<Clock::Time> m_noReplyLogged;
    bool m_statusWhole = false;
};

} // namespace quillmar
