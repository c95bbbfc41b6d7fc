#pragma once

#include "devicemodel.h"

#include <QByteArray>

#include <atomic>
#include <chrono>

namespace quillmar {

// Serves a device model in real time on the controlling side of a
// pseudo-terminal: bytes read are requests, replies are written when due.
class DeviceServer
{
public:
    using Clock = std::chrono::steady_clock;

    // The model's time counts from `origin`, so that a model served again
    // (an adapter plugged back in) goes on where it was.
    DeviceServer(DeviceModel &model, int fd, Clock::time_point origin = Clock::now());
    ~DeviceServer();
    DeviceServer(const DeviceServer &) = delete;
    DeviceServer &operator=(const DeviceServer &) = delete;

    // Every request and reply to stderr, each line led by `label` and the
    // milliseconds since the server started.
    void setLog(const QByteArray &label)
    {
        m_logLabel = label;
        m_log = true;
    }

    // Runs until stop(); call it on the thread that owns the model. Where the
    // system permits, that thread runs at real-time priority from then on, so
    // that replies keep to the protocol's windows on a busy machine.
    void run();
    // Safe from any thread and from a signal handler.
    void stop();

    // Reply bytes a tool that does not read may leave waiting for it: about
    // what the adapter's buffer holds. Replies past that are lost.
    static constexpr qsizetype kMaxUnsent = 4096;

private:
    void logBytes(DeviceTime at, const char *direction, const QByteArray &bytes) const;
    void flush();

    DeviceModel &m_model;
    int m_fd;
    Clock::time_point m_origin;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    QByteArray m_unsent;
    bool m_log = false;
    QByteArray m_logLabel;
};

} // namespace quillmar
