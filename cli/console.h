#pragma once

#include <QList>
#include <QString>

#include <mutex>
#include <utility>

namespace quillmar {

// stdout and stderr for every update thread at once: whole lines, never
// interleaved, and a progress line on a terminal that each line lifts out of
// the way. A closed or failing stream is ignored: writing never stops an update.
class Console
{
public:
    // drawProgress: keep a progress line on stderr (only sensible on a terminal).
    // The descriptors are stdout and stderr but for tests.
    explicit Console(bool drawProgress, int outFd = 1, int errFd = 2);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void out(const QString &line);
    void err(const QString &line);
    // A line on stderr named after the program: "quillmar-flash: text". The
    // only place the name is put in front.
    void complain(const QString &text);
    // The owner's part of the progress line ("45% 20250/45000 bytes"); parts
    // are shown in the order their owners first reported. The line is kept
    // within the terminal's width (a wrapped line cannot be redrawn): parts
    // shrink to their first word ("ttyACM1: 45%"), then lose what their
    // owners' names share ("1: 45%"), then the line is cut.
    void progress(const QString &owner, const QString &text);
    // The owner's part is gone from the line (its update has ended); the
    // last one's final text is left standing, the cursor on a fresh line.
    void progressEnded(const QString &owner);

private:
    void write(int fd, const QString &line);
    void erase();
    void draw();
    int width() const;

    std::mutex m_mutex;
    const bool m_drawProgress;
    const int m_outFd;
    const int m_errFd;
    bool m_drawn = false;
    QList<std::pair<QString, QString>> m_parts;
};

} // namespace quillmar
