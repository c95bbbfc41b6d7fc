#include "deviceserver.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quillmar {

namespace {
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// With nobody on the other side the pty reports hang-up at once; look again
// after this long rather than spin.
constexpr auto kNobodyThere = std::chrono::milliseconds(2);
}

DeviceServer::DeviceServer(DeviceModel &model, int fd)
    : m_model(model), m_fd(fd)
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

void DeviceServer::run()
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto now = [&] { return duration_cast<DeviceModel::Time>(steady_clock::now() - start); };

    quint8 buffer[4096];
    while (!m_stop) {
        const QByteArray due = m_model.takeDue(now());
        for (qsizetype sent = 0; sent < due.size();) {
            const ssize_t n = ::write(m_fd, due.constData() + sent, size_t(due.size() - sent));
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;  // nobody is reading: the reply is lost, as on a real line
        }

        DeviceModel::Time wait = kIdlePoll;
        if (const auto next = m_model.nextDue())
            wait = std::max(DeviceModel::Time(0), *next - now());
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const timespec ts{time_t(wait.count() / 1000000), long(wait.count() % 1000000) * 1000};
        if (::ppoll(fds, 2, &ts, nullptr) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_model.receive(buffer, size_t(n), now());
                continue;
            }
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            pollfd wake{m_wake[0], POLLIN, 0};
            const timespec pause{0, long(duration_cast<nanoseconds>(kNobodyThere).count())};
            ::ppoll(&wake, 1, &pause, nullptr);
        }
    }
}

} // namespace quillmar
