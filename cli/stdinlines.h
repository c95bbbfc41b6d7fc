#pragma once

#include <QString>

#include <functional>
#include <thread>

namespace quillmar {

// Reads stdin line by line on a thread of its own and hands each line on as
// it comes (without its line end), then says when input has ended. Gone, it
// stops reading, whether or not input has ended.
//
// A line is a board's id, so it is short: one longer than kMaxLineBytes is
// refused (onRefused says why, once, as soon as it is too long) and read
// away to its end without being kept, so that no input grows the memory.
// A line that is not UTF-8 text, or holds a control character, is refused
// and skipped too: an id is kept, shown and handed on as text.
class StdinLines
{
public:
    static constexpr qsizetype kMaxLineBytes = 256;

    StdinLines(std::function<void(const QString &line)> onLine, std::function<void()> onEnd,
               std::function<void(const QString &why)> onRefused, int fd = 0);
    ~StdinLines();
    StdinLines(const StdinLines &) = delete;
    StdinLines &operator=(const StdinLines &) = delete;

private:
    void read(int fd);

    std::function<void(const QString &)> m_onLine;
    std::function<void()> m_onEnd;
    std::function<void(const QString &)> m_onRefused;
    int m_stop[2] = {-1, -1};
    std::thread m_reader;
};

} // namespace quillmar
