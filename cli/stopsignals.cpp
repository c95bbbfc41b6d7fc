#include "stopsignals.h"

#include "wallclock.h"

#include <pthread.h>

namespace quillmar {

StopSignals::StopSignals(WallClock &clock)
{
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    sigaddset(&m_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_watcher = std::thread([this, &clock] {
        int sig = 0;
        sigwait(&m_signals, &sig);
        if (m_finishing)
            return;  // woken by the destructor
        m_stoppedBy = sig;
        clock.cancel();
    });
}

StopSignals::~StopSignals()
{
    m_finishing = true;
    if (m_stoppedBy == 0)
        pthread_kill(m_watcher.native_handle(), SIGHUP);  // in its set: it wakes and ends
    m_watcher.join();
}

} // namespace quillmar
