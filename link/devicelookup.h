#pragma once

#include <mutex>

namespace quillmar {

// Held, process-wide, round every look at device files (/dev, /sys, /proc
// and udev's database) that this layer makes: port paths and links, the
// adapter search, a port opened or closed, the hot-plug watch. Such looks are
// short, and serialising them costs nothing measurable; what it buys is that
// they work under an LD_PRELOAD that keeps a path buffer shared between
// threads (umockdev's, which simulated adapters run under), where two looks
// at the same moment abort the process. The same thread may take it again.
class DeviceLookup
{
public:
    DeviceLookup();
    ~DeviceLookup();
    DeviceLookup(const DeviceLookup &) = delete;
    DeviceLookup &operator=(const DeviceLookup &) = delete;

private:
    std::unique_lock<std::recursive_mutex> m_hold;
};

} // namespace quillmar
