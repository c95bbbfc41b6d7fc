// How closely a real-time update keeps to the protocol's own pace, and what it
// costs the machine: a 200 KiB image into the simulator on a pseudo-terminal.
//
// Beside the tool runs the least any program could do for the same requests
// on the same line: write each request, sleep to an absolute deadline of its
// write time plus its wait, read what came. Part of every real-time figure is
// the machine (timers wake late on a VM); only the tool over that floor says
// how much is ours. Runs alternate floor, tool, floor, tool, ... so that the
// machine's moods fall on both; the figures are medians of the pairs.
//
// The simulator runs in its own process, so its CPU time is not counted.
#include "image.h"
#include "outputs.h"
#include "bootsession.h"
#include "devicemodel.h"
#include "protocol.h"
#include "sequence.h"
#include "serialportopener.h"
#include "silentoutputs.h"
#include "virtualline.h"
#include "wallclock.h"
#include "worker.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

constexpr quint32 kStartAddress = 0x0800C800;
constexpr int kPairs = 3;

// Sums the waits asked for, then waits them for real. A wait to a deadline
// counts from the clock's last reading, which is where the session takes it
// from: its prescribed length, not what was left of it.
class MeteredClock : public Clock
{
public:
    void sleep(std::chrono::milliseconds d) override
    {
        m_prescribed += d;
        m_wall.sleep(d);
    }
    Time now() const override
    {
        m_read = m_wall.now();
        return m_read;
    }
    void sleepUntil(Time deadline) override
    {
        m_prescribed += std::max(deadline - m_read, Time(0));
        m_wall.sleepUntil(deadline);
    }
    std::chrono::duration<double> prescribed() const { return m_prescribed; }

private:
    WallClock m_wall;
    mutable Time m_read{0};
    Time m_prescribed{0};
};

class QuietOutputs : public Outputs
{
public:
    void LogLine(const LogMessage &message) override { last = message.text; }
    void setMaximum(qint32) override {}
    void setPosition(qint32) override {}
    void advance(qint32) override {}
    QString last;
};

// One request and all the waiting the sequence does after writing it, up to
// the next request.
struct Step
{
    QByteArray bytes;
    std::chrono::milliseconds wait{0};
};

// The virtual line, keeping what the sequence writes and how long it waits
// after each write: the requests of an update, in order, with their waits.
class ScriptingLine : public VirtualLine
{
public:
    using VirtualLine::VirtualLine;

    quint32 Write(const quint8 *data, quint32 count) override
    {
        steps.push_back({QByteArray(reinterpret_cast<const char *>(data), qsizetype(count)), 0ms});
        return VirtualLine::Write(data, count);
    }
    void sleep(std::chrono::milliseconds duration) override
    {
        if (steps.empty())
            steps.push_back({});
        steps.back().wait += duration;
        VirtualLine::sleep(duration);
    }
    void sleepUntil(Time deadline) override
    {
        const Time before = now();
        VirtualLine::sleepUntil(deadline);
        if (steps.empty())
            steps.push_back({});
        steps.back().wait += std::chrono::duration_cast<std::chrono::milliseconds>(now() - before);
    }

    std::vector<Step> steps;
};

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run
{
    double wall = 0; // seconds
    double cpu = 0;  // seconds
    double prescribed = 0;
    QString last;
};

Run RunTool(const Image &image, const QString &pty)
{
    MeteredClock clock;
    QuietOutputs out;
    StatusBytes status;
    QString portName;
    SerialPortOpener ports;
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    ExecuteUpdate(UpdateJob{.image = image,
                            .startAddress = kStartAddress,
                            .target = 0,
                            .fixedPort = pty,
                            .timing = {},
                            .retries = 0,
                            .attemptEnded = {},
                            .mayRetry = {},
                            .sameBoard = {}},
                  ports, out, clock, status, portName);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {wall.count(), CpuSeconds() - cpuBefore, clock.prescribed().count(), out.last};
}

timespec Plus(timespec t, std::chrono::nanoseconds d)
{
    const long long ns = t.tv_nsec + d.count();
    t.tv_sec += time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

void SleepUntil(const timespec &deadline)
{
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

Run RunFloor(const std::vector<Step> &steps, const QString &pty)
{
    Run run;
    const int fd = ::open(pty.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        run.last = QStringLiteral("the line did not open");
        return run;
    }
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    ::tcflush(fd, TCIOFLUSH);
    char reply[256];
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (const Step &s : steps) {
        timespec at{};
        ::clock_gettime(CLOCK_MONOTONIC, &at);
        if (!s.bytes.isEmpty() && ::write(fd, s.bytes.constData(), size_t(s.bytes.size())) < 0)
            run.last = QStringLiteral("a write failed");
        SleepUntil(Plus(at, s.wait));
        while (::read(fd, reply, sizeof reply) > 0) {
        }
        run.prescribed += std::chrono::duration<double>(s.wait).count();
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    run.wall = wall.count();
    run.cpu = CpuSeconds() - cpuBefore;
    ::close(fd);
    return run;
}

// How late a bare absolute 10 ms sleep wakes on this machine, on average.
std::chrono::duration<double, std::micro> SleepLateness(int rounds)
{
    std::chrono::nanoseconds late{0};
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (int i = 0; i < rounds; ++i) {
        deadline = Plus(deadline, 10ms);
        SleepUntil(deadline);
        timespec woke{};
        ::clock_gettime(CLOCK_MONOTONIC, &woke);
        late += std::chrono::seconds(woke.tv_sec - deadline.tv_sec)
              + std::chrono::nanoseconds(woke.tv_nsec - deadline.tv_nsec);
        deadline = woke;
    }
    return late / rounds;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint32 size = argc > 1 ? QByteArray(argv[1]).toUInt() : 200 * 1024;
    // Both sides sleep with the tool's timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL);

    QProcess sim;
    sim.start(QStringLiteral(QUILLMAR_SIM), {QStringLiteral("--pty")});
    if (!sim.waitForReadyRead(5000)) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    const QString pty = QString::fromLocal8Bit(sim.readLine()).trimmed();

    Image image;
    QRandomGenerator rng(1);
    for (quint32 i = 0; i < size; ++i)
        image.ImageBuffer[i] = quint8(rng.bounded(256));
    image.ImageSize = size;
    image.ImageCrc = 0; // the verdict does not matter here, only the pace

    // The requests the tool will send, taken from the same update in virtual
    // time against the same device model the simulator runs.
    DeviceModel model({}, {});
    ScriptingLine script(model);
    SilentOutputs silent;
    StatusBytes scriptStatus;
    BootSession session(script, script, silent, scriptStatus, 0);
    RunUpdate(session, image, kStartAddress);

    std::vector<double> floorRatio, toolRatio, toolOverFloor, floorCpu, toolCpu;
    double prescribed = 0;
    QString last;
    for (int pair = 0; pair < kPairs; ++pair) {
        const Run floor = RunFloor(script.steps, pty);
        const Run tool = RunTool(image, pty);
        prescribed = tool.prescribed;
        last = tool.last;
        floorRatio.push_back(floor.wall / floor.prescribed);
        toolRatio.push_back(tool.wall / tool.prescribed);
        // Over each side's own prescribed sum, in case a status poll more or
        // less made the two differ.
        toolOverFloor.push_back(toolRatio.back() / floorRatio.back());
        floorCpu.push_back(100.0 * floor.cpu / floor.wall);
        toolCpu.push_back(100.0 * tool.cpu / tool.wall);
        std::printf("pair %d: floor %.3f s of %.3f s, tool %.3f s of %.3f s%s\n", pair + 1, floor.wall,
                    floor.prescribed, tool.wall, tool.prescribed, qPrintable(floor.last));
        std::fflush(stdout);
    }
    sim.terminate();
    sim.waitForFinished();

    std::printf("image              %u bytes, %zu requests\n", size, script.steps.size());
    std::printf("prescribed waits   %.3f s\n", prescribed);
    std::printf("floor/prescribed   %.4f   CPU %.2f%% of a core\n", Median(floorRatio), Median(floorCpu));
    std::printf("tool/prescribed    %.4f   CPU %.2f%% of a core (goal < 1%%)\n", Median(toolRatio), Median(toolCpu));
    std::printf("tool/floor         %.4f   (goal <= 1.005)\n", Median(toolOverFloor));
    std::printf("bare 10 ms clock_nanosleep wakes %.1f us late on average\n", SleepLateness(500).count());
    std::printf("last line          %s\n", qPrintable(last));
    return 0;
}
