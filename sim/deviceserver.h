#pragma once

#include "devicemodel.h"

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

    // Runs until stop(); call it on the thread that owns the model.
    void run();
    // Safe from any thread and from a signal handler.
    void stop();

private:
    DeviceModel &m_model;
    int m_fd;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
};

} // namespace quillmar
