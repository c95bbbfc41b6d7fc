#pragma once

#include "channel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmar {

// The time one slot of the automatic loop lives in: the protocol's waits (as
// any Clock), the pauses between its polls, which news for the slot (a stop,
// a trigger, its adapter coming or going) cuts short, and a way to call off
// the slot's update alone (its adapter was pulled out) or the whole run.
class SlotClock : public Clock
{
public:
    // Waits up to duration, or less once wake() is called. Throws
    // UpdateCancelled, as sleep() does, once the slot is called off.
    virtual void pause(std::chrono::milliseconds duration) = 0;
    virtual void wake() = 0;
    // Calls off what runs on the clock until resume(): every sleep and pause
    // throws UpdateCancelled.
    virtual void cancelSlot() = 0;
    virtual void resume() = 0;
    // Calls off everything for good; resume() does not undo it.
    virtual void cancelAll() = 0;
};

// SlotClock in real time.
class WallSlotClock : public SlotClock
{
public:
    void sleep(std::chrono::milliseconds duration) override;
    Time now() const override;
    void sleepUntil(Time deadline) override;
    void pause(std::chrono::milliseconds duration) override;
    void wake() override;
    void cancelSlot() override;
    void resume() override;
    void cancelAll() override;

private:
    void wait(std::chrono::steady_clock::time_point until, bool wakeable);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_woken = false;
    bool m_slotCancelled = false;
    bool m_allCancelled = false;
};

} // namespace quillmar
