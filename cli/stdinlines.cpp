#include "stdinlines.h"

#include "printable.h"

#include <QByteArray>
#include <QUtf8StringView>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quillmar {

namespace {

// Why a line is no board id (empty when it is one): the records, JSON and an
// environment variable carry an id only as text, so bytes that are not
// would be kept as something else.
QString NotABoardId(const QByteArray &line)
{
    if (!QUtf8StringView(line).isValidUtf8())
        return QStringLiteral("stdin: a line that is not UTF-8 text is no board id; skipped");
    const QString id = QString::fromUtf8(line).trimmed();
    if (HoldsControl(id))
        return QStringLiteral("stdin: board id '%1' holds a control character; skipped").arg(Printable(id));
    return {};
}

} // namespace

StdinLines::StdinLines(std::function<void(const QString &)> onLine, std::function<void()> onEnd,
                       std::function<void(const QString &)> onRefused, int fd)
    : m_onLine(std::move(onLine)), m_onEnd(std::move(onEnd)), m_onRefused(std::move(onRefused))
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
    QByteArray line;      // the line so far: never more than a board id, its '\r' and one read
    bool refused = false; // the line is too long: read away to its end, not kept
    const auto refuse = [&] {
        line.clear();
        if (!refused)
            m_onRefused(
                QStringLiteral("stdin: a line longer than %1 bytes is no board id; skipped").arg(kMaxLineBytes));
        refused = true;
    };
    const auto hand = [this](const QByteArray &bytes) {
        if (const QString why = NotABoardId(bytes); !why.isEmpty())
            m_onRefused(why);
        else
            m_onLine(QString::fromUtf8(bytes));
    };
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
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        for (qsizetype at = 0; at < n;) {
            const auto *newline = static_cast<const char *>(std::memchr(buffer + at, '\n', size_t(n - at)));
            const qsizetype end = newline ? newline - buffer : n;
            if (!refused)
                line.append(buffer + at, end - at);
            at = end;
            if (!newline) {
                if (line.size() > kMaxLineBytes + 1) // room for a '\r' whose '\n' is still to come
                    refuse();
                break;
            }
            ++at;
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.size() > kMaxLineBytes)
                refuse();
            if (!refused)
                hand(line);
            line.clear();
            refused = false;
        }
    }
    // A last line without its line end still counts.
    if (line.size() > kMaxLineBytes)
        refuse();
    else if (!refused && !line.isEmpty())
        hand(line);
    m_onEnd();
}

} // namespace quillmar
