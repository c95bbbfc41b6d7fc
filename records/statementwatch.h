#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quillmar {

// A deadline for the one database call under way on a connection, kept from
// a thread of its own. A server that accepts a connection and then never
// answers (its backend stopped, a lock held elsewhere) leaves a blocking
// driver call waiting for ever; a time-out the server enforces does not help
// when the server itself is what stalls. Past the deadline the watch calls
// `interrupt`, which makes the call under way fail at once. libpq has no
// such limit of its own: PQcancel (libpq 15, Debian 12's) sends its request
// on a new connection and waits without a time-out for a server that may be
// the frozen one, so the watch cuts the call's socket instead.
//
// The owner's thread brackets each call with arm() and disarm(); interrupt
// runs only between them, under the watch's lock, so it never touches a
// connection being closed.
class StatementWatch
{
public:
    explicit StatementWatch(std::function<void()> interrupt);
    ~StatementWatch();
    StatementWatch(const StatementWatch &) = delete;
    StatementWatch &operator=(const StatementWatch &) = delete;

    // The owner's thread, around a call that may block.
    void arm(std::chrono::milliseconds limit);
    // True when the call was interrupted.
    bool disarm();

    // From any thread: the call under way may take at most `limit` more, and
    // every later one at most `limit` (a stop signal is honoured at once).
    void shorten(std::chrono::milliseconds limit);

private:
    void run();

    const std::function<void()> m_interrupt;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_armed = false;
    bool m_fired = false;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::milliseconds m_cap = std::chrono::milliseconds::max();
    std::thread m_thread; // started on the first arm()
};

} // namespace quillmar
