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
        int sig = 0;
        sigwait(&m_signals, &sig);
        if (m_finishing)
            return; // woken by the destructor
        m_stoppedBy = sig;
        clock.cancel();
    });
}

StopSignals::~StopSignals()
{
    if (!m_watcher.joinable())
        return;
    m_finishing = true;
    if (m_stoppedBy == 0)
        pthread_kill(m_watcher.native_handle(), m_wake); // in its set: it wakes and ends
    m_watcher.join();
}

} // namespace quillmar
