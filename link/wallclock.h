#pragma once

#include "channel.h"

#include <condition_variable>
#include <mutex>

namespace quillmar {

// Thrown out of a sleep once the update has been called off, so that the
// sequence unwinds from wherever it waits; the worker catches it.
struct UpdateCancelled
{
};

// Real time, to the millisecond, and stoppable from another thread.
class WallClock : public Clock
{
public:
    void sleep(std::chrono::milliseconds duration) override;
    Time now() const override;
    void sleepUntil(Time deadline) override;
    void cancel();
    bool cancelled() const;

private:
    template <typename Wait>
    void waitUnlessCancelled(Wait wait);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
};

} // namespace quillmar
