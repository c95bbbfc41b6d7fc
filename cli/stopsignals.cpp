#include "stopsignals.h"

#include "wallclock.h"

#include <pthread.h>

namespace quillmar {

StopSignals::StopSignals(WallClock &clock)
{
    sigemptyset(&m_signals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // One the caller set to be ignored (nohup, trap '', a background job)
        // stays ignored: a blocked signal would reach sigwait regardless.
        struct sigaction inherited = {};
        if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaddset(&m_signals, sig);
        if (m_wake == 0)
            m_wake = sig;
    }
    if (m_wake == 0)
        return; // every one ignored: nothing to watch
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_watcher = std::thread([this, &clock] {
        for (;;) {
            int sig = 0;
            sigwait(&m_signals, &sig);
            if (m_finishing)
                return; // woken by the destructor
            if (m_stoppedBy == 0)
                m_stoppedBy = sig;
            const int nth = ++m_count;
            const std::lock_guard lock(m_handlerMutex);
            if (m_handler)
                m_handler(nth);
            else
                clock.cancel();
        }
    });
}

StopSignals::~StopSignals()
{
    if (!m_watcher.joinable())
        return;
    m_finishing = true;
    pthread_kill(m_watcher.native_handle(), m_wake); // in its set: it wakes and ends
    m_watcher.join();
}

void StopSignals::divert(std::function<void(int nth)> handler)
{
    const std::lock_guard lock(m_handlerMutex);
    m_handler = std::move(handler);
}

} // namespace quillmar
