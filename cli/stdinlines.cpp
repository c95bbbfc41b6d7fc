#include "stdinlines.h"

#include <QByteArray>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quillmar {

StdinLines::StdinLines(std::function<void(const QString &)> onLine, std::function<void()> onEnd, int fd)
    : m_onLine(std::move(onLine)), m_onEnd(std::move(onEnd))
{
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        m_stop[0] = m_stop[1] = -1;
    m_reader = std::thread([this, fd] { read(fd); });
}

StdinLines::~StdinLines()
{
    if (m_stop[1] >= 0) {
        const char byte = 0;
        (void)!::write(m_stop[1], &byte, 1);
    }
    m_reader.join();
    for (const int end : m_stop) {
        if (end >= 0)
            ::close(end);
    }
}

void StdinLines::read(int fd)
{
    QByteArray pending;
    for (;;) {
        // Waits for input or for the word to stop, never in read() alone: a
        // terminal or scanner may give nothing for hours.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, m_stop[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            return; // stopped: the end of input is not told
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            m_onLine(QString::fromUtf8(line));
        }
    }
    // A last line without its line end still counts.
    if (!pending.isEmpty())
        m_onLine(QString::fromUtf8(pending));
    m_onEnd();
}

} // namespace quillmar
