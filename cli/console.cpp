#include "console.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>

#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quillmar {

namespace {

void WriteAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a reader that went away (EPIPE) or a full disk: the update goes on regardless
        p += n;
        left -= n;
    }
}

} // namespace

Console::Console(bool drawProgress, int outFd, int errFd) : m_drawProgress(drawProgress), m_outFd(outFd), m_errFd(errFd)
{
}

Console::~Console()
{
    if (m_drawn)
        WriteAll(m_errFd, "\n");
}

void Console::out(const QString &line)
{
    write(m_outFd, line);
}

void Console::err(const QString &line)
{
    write(m_errFd, line);
}

void Console::complain(const QString &text)
{
    err(QStringLiteral("quillmar-flash: ") + text);
}

void Console::progress(const QString &owner, const QString &text)
{
    if (!m_drawProgress)
        return;
    const std::lock_guard lock(m_mutex);
    auto part = std::find_if(m_parts.begin(), m_parts.end(), [&](const auto &p) { return p.first == owner; });
    if (part == m_parts.end())
        m_parts.append({owner, text});
    else
        part->second = text;
    draw();
}

void Console::progressEnded(const QString &owner)
{
    if (!m_drawProgress)
        return;
    const std::lock_guard lock(m_mutex);
    const auto removed = m_parts.removeIf([&](const auto &p) { return p.first == owner; });
    if (removed == 0)
        return;
    // The last part's final state stays in sight above a fresh line; with
    // others left, the line is drawn again without it.
    if (m_parts.isEmpty()) {
        if (m_drawn)
            WriteAll(m_errFd, "\n");
        m_drawn = false;
        return;
    }
    erase();
    draw();
}

void Console::write(int fd, const QString &line)
{
    const std::lock_guard lock(m_mutex);
    erase();
    WriteAll(fd, (line + u'\n').toUtf8());
    draw();
}

void Console::erase()
{
    if (m_drawn)
        WriteAll(m_errFd, "\r\033[K");
    m_drawn = false;
}

void Console::draw()
{
    if (!m_drawProgress || m_parts.isEmpty())
        return;
    // What every owner's name starts with (ttyACM): left out when even the
    // shortened parts do not fit.
    qsizetype common = m_parts.size() > 1 ? m_parts.first().first.size() : 0;
    for (const auto &[owner, text] : std::as_const(m_parts)) {
        common = std::min(common, owner.size());
        while (common > 0 && QStringView(owner).left(common) != QStringView(m_parts.first().first).left(common))
            --common;
    }
    const auto joined = [&](int shrink) {
        QStringList parts;
        for (const auto &[owner, text] : std::as_const(m_parts)) {
            const QString shown = shrink > 0 ? text.trimmed().section(u' ', 0, 0) : text;
            const QString name = shrink > 1 ? owner.mid(common) : owner;
            parts << (name.isEmpty() ? shown : name + QStringLiteral(": ") + shown);
        }
        return parts.join(QStringLiteral("  "));
    };
    // The last column stays free: a line that fills it wraps on some terminals.
    const int room = width() - 1;
    QString line = joined(0);
    for (int shrink = 1; shrink <= 2 && room > 0 && line.size() > room; ++shrink)
        line = joined(shrink);
    if (room > 0 && line.size() > room)
        line.truncate(room);
    WriteAll(m_errFd, (u'\r' + line + QStringLiteral("\033[K")).toUtf8());
    m_drawn = true;
}

int Console::width() const
{
    // Asked at every draw: the terminal may have been resized since.
    winsize size{};
    if (ioctl(m_errFd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

} // namespace quillmar
