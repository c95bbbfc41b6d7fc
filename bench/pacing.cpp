// How closely a real-time update keeps to the protocol's own pace, and what it
// costs the machine: a 200 KiB image into the simulator on a pseudo-terminal.
//
// Prints the wall time over the sum of the waits the protocol prescribes (the
// pacing overhead; goal 1.01 or less) and the tool's CPU time over wall time
// (goal under 1%). The simulator runs in its own process, so its CPU time is
// not counted.
#include "image.h"
#include "outputs.h"
#include "bootsession.h"
#include "protocol.h"
#include "serialportopener.h"
#include "wallclock.h"
#include "worker.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

using namespace quillmar;

namespace {

// Sums the waits asked for, then waits them for real.
class MeteredClock : public Clock
{
public:
    void sleep(std::chrono::milliseconds d) override
    {
        m_prescribed += d;
        m_wall.sleep(d);
    }
    std::chrono::milliseconds prescribed() const { return m_prescribed; }

private:
    WallClock m_wall;
    std::chrono::milliseconds m_prescribed{0};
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

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint32 size = argc > 1 ? QByteArray(argv[1]).toUInt() : 200 * 1024;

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

    MeteredClock clock;
    QuietOutputs out;
    StatusBytes status;
    QString portName;
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    SerialPortOpener ports;
    ExecuteUpdate(UpdateJob{.image = image,
                            .startAddress = 0x0800C800,
                            .target = 0,
                            .fixedPort = pty,
                            .timing = {},
                            .retries = 0,
                            .attemptEnded = {},
                            .mayRetry = {}},
                  ports, out, clock, status, portName);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const double cpu = CpuSeconds() - cpuBefore;
    sim.terminate();
    sim.waitForFinished();

    const double prescribed = std::chrono::duration<double>(clock.prescribed()).count();
    std::printf("image            %u bytes\n", size);
    std::printf("wall time        %.3f s\n", wall.count());
    std::printf("prescribed waits %.3f s\n", prescribed);
    std::printf("pacing overhead  %.4f (goal <= 1.01)\n", wall.count() / prescribed);
    std::printf("CPU time         %.3f s = %.2f%% of wall (goal < 1%%)\n", cpu, 100.0 * cpu / wall.count());
    std::printf("last line        %s\n", qPrintable(out.last));
    return 0;
}
