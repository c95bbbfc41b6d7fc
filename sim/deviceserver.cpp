#include "deviceserver.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace quillmar {

namespace {
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// With nobody on the other side the pty reports hang-up at once; look again
// after this long rather than spin.
constexpr auto kNobodyThere = std::chrono::milliseconds(2);

// Above every ordinary thread, below the kernel's own real-time threads (50).
constexpr int kReplyPriority = 20;

// A reply is due 1 ms after its request and the tool reads 10 ms + 10 ms
// after writing: on a loaded machine an ordinary thread can miss that. Not
// permitted (not root, no CAP_SYS_NICE): the thread stays as it is.
void RaiseToRealTime()
{
    sched_param param{};
    param.sched_priority = kReplyPriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}
} // namespace

DeviceServer::DeviceServer(DeviceModel &model, int fd, Clock::time_point origin)
    : m_model(model), m_fd(fd), m_origin(origin)
{
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

DeviceServer::~DeviceServer()
{
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

void DeviceServer::stop()
{
    m_stop = true;
    if (m_wake[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(m_wake[1], &c, 1);
    }
}

void DeviceServer::logBytes(DeviceTime at, const char *direction, const QByteArray &bytes) const
{
    if (m_log && !bytes.isEmpty())
        std::fprintf(stderr, "%s %10.3f %s %s\n", m_logLabel.constData(), double(at.count()) / 1000.0, direction,
                     bytes.toHex(' ').constData());
}

// Writes what the line takes now; the rest waits for POLLOUT. A line that is
// gone (hang-up, no reader) loses its replies, as a real one would.
void DeviceServer::flush()
{
    while (!m_unsent.isEmpty()) {
        const ssize_t n = ::write(m_fd, m_unsent.constData(), size_t(m_unsent.size()));
        if (n > 0) {
            m_unsent.remove(0, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN)
                m_unsent.clear();
            return;
        }
    }
}

void DeviceServer::run()
{
    using namespace std::chrono;
    const auto now = [&] { return duration_cast<DeviceTime>(Clock::now() - m_origin); };
    RaiseToRealTime();

    quint8 buffer[4096];
    while (!m_stop) {
        const DeviceTime at = now();
        const QByteArray due = m_model.takeDue(at);
        logBytes(at, "<", due);
        // The adapter's buffer is full while the tool does not read: newer
        // replies are dropped rather than kept without end.
        m_unsent += due.left(std::max<qsizetype>(0, kMaxUnsent - m_unsent.size()));
        flush();

        DeviceTime wait = kIdlePoll;
        if (const auto next = m_model.nextDue())
            wait = std::max(DeviceTime(0), *next - now());
        const short events = short(POLLIN | (m_unsent.isEmpty() ? 0 : POLLOUT));
        pollfd fds[2] = {{m_fd, events, 0}, {m_wake[0], POLLIN, 0}};
        const timespec ts{time_t(wait.count() / 1000000), long(wait.count() % 1000000) * 1000};
        if (::ppoll(fds, 2, &ts, nullptr) <= 0)
            continue;
        if (fds[1].revents)
            continue; // stop() was called
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t before = m_model.requests().size();
                const std::size_t arrivedBefore = m_model.arrivals().size();
                m_model.receive(buffer, size_t(n), now());
                if (m_log) {
                    // A board's arrival is seen with the request that finds it there.
                    for (std::size_t i = arrivedBefore; i < m_model.arrivals().size(); ++i)
                        std::fprintf(stderr, "%s %10.3f + board\n", m_logLabel.constData(),
                                     double(m_model.arrivals()[i].count()) / 1000.0);
                    for (std::size_t i = before; i < m_model.requests().size(); ++i)
                        logBytes(m_model.requests()[i].at, ">", m_model.requests()[i].bytes);
                }
                continue;
            }
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            m_unsent.clear();
            pollfd wake{m_wake[0], POLLIN, 0};
            const timespec pause{0, long(duration_cast<nanoseconds>(kNobodyThere).count())};
            ::ppoll(&wake, 1, &pause, nullptr);
        }
    }
}

} // namespace quillmar
