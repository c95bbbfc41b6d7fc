#pragma once

#include <QString>

#include <functional>
#include <thread>

namespace quillmar {

// Reads stdin line by line on a thread of its own and hands each line on as
// it comes (without its line end), then says when input has ended. Gone, it
// stops reading, whether or not input has ended.
class StdinLines
{
public:
    StdinLines(std::function<void(const QString &line)> onLine, std::function<void()> onEnd, int fd = 0);
    ~StdinLines();
    StdinLines(const StdinLines &) = delete;
    StdinLines &operator=(const StdinLines &) = delete;

private:
    void read(int fd);

    std::function<void(const QString &)> m_onLine;
    std::function<void()> m_onEnd;
    int m_stop[2] = {-1, -1};
    std::thread m_reader;
};

} // namespace quillmar
