#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmar {

// What the slots of one automatic run share: whether new boards are still
// taken, the boards' numbers in the run, and when the run is over.
class LoopRun
{
public:
    // count: the run ends once this many boards have ended; none: no limit.
    explicit LoopRun(std::optional<int> count = std::nullopt);

    // A board has arrived: its number in the run (from 1), or none when the
    // run takes no more boards (stopping, or the count is taken up).
    std::optional<int> takeBoard();
    // A board taken has ended, however.
    void boardEnded();

    // False once the run is stopping, the count is reached or the triggers ended.
    bool taking() const;
    // True once the run is called off outright (a second stop).
    bool cancelled() const;

    // The first stop: no new boards, running updates finish.
    void stopTaking();
    // The second: everything is called off at once.
    void cancel();

    // Told (on the thread that caused it) whenever taking() or cancelled()
    // turns, so that whoever waits can look again: slots' clocks, the watch.
    void onChange(std::function<void()> listener);

private:
    void changed(std::unique_lock<std::mutex> &lock);

    mutable std::mutex m_mutex;
    const std::optional<int> m_count;
    int m_started = 0;
    int m_ended = 0;
    bool m_stopping = false;
    bool m_cancelled = false;
    std::vector<std::function<void()>> m_listeners;
};

} // namespace quillmar
