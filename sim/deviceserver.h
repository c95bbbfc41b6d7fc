#pragma once

#include "devicemodel.h"

#include <QByteArray>

#include <atomic>

namespace quillmar {

// Serves a device model in real time on the controlling side of a
// pseudo-terminal: bytes read are requests, replies are written when due.
class DeviceServer
{
public:
    DeviceServer(DeviceModel &model, int fd);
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

    // Runs until stop(); call it on the thread that owns the model.
    void run();
    // Safe from any thread and from a signal handler.
    void stop();

    // Reply bytes a tool that does not read may leave waiting for it: about
    // what the adapter's buffer holds. Replies past that are lost.
    static constexpr qsizetype kMaxUnsent = 4096;

private:
    void logBytes(DeviceModel::Time at, const char *direction, const QByteArray &bytes) const;
    void flush();

    DeviceModel &m_model;
    int m_fd;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    QByteArray m_unsent;
    bool m_log = false;
    QByteArray m_logLabel;
};

} // namespace quillmar
