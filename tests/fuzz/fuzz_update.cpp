// A whole update in virtual time over a line whose replies come from the
// input. Mode A: a real device model with faults and timing from the input,
// its replies dropped, delayed, split, truncated or followed by garbage, and
// stray bytes now and then. Mode B: every reply made up by the input.
//
// Checked: no crash or sanitizer report; the update ends within generous
// bounds of virtual time and line calls; RunUpdate is true exactly when
// "контроллер прошит" is the last line and it appears nowhere else; in mode A,
// a success means the device's flash holds the image (short of a CRC-16
// collision, which the device's own check cannot tell either, or a verdict
// whose deciding status byte the line made up itself).
//
// regressions/fuzz_update keeps the inputs that once got past the last check:
// a stray byte, or the tail of an earlier reply, ahead of a verdict reply
// shifted "check running" into the place of "CRC matched".

#include "bootsession.h"
#include "channel.h"
#include "crc16.h"
#include "devicemodel.h"
#include "fuzzinput.h"
#include "image.h"
#include "protocol.h"
#include "recordingoutputs.h"
#include "sequence.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>

using namespace quillmar;

namespace {

using namespace std::chrono;
using Time = DeviceTime;

// A legitimate update of the largest image here ends within about two
// minutes of virtual time and a few thousand line calls.
constexpr Time kTimeBound = minutes(30);
constexpr std::uint64_t kCallBound = 50000;
constexpr auto kReadTimeout = milliseconds(10);

const QString kFlashed = QStringLiteral("контроллер прошит");

void Fail(const char *what, const RecordingOutputs &out)
{
    std::fprintf(stderr, "update: %s\nlog:\n", what);
    for (const QString &line : out.lines)
        std::fprintf(stderr, "  %s\n", qUtf8Printable(line));
    __builtin_trap();
}

Time Span(Input &in)
{
    static constexpr std::int64_t scale[4] = {1000, 10000, 100000, 1000000};
    const std::uint8_t unit = in.byte() & 3;
    return Time(std::int64_t(in.byte() % 32) * scale[unit]);
}

// Who a received byte came from: the reply to request `request`, or nobody.
constexpr std::uint64_t kStray = 0;

// Either pace, and now and then some grace for late replies: none of it may
// turn a failed update into a success. Taken from the input's last byte, so
// that the rest of an input (and every saved one) reads as it always did.
LineTiming TimingFrom(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t b = size > 0 ? data[size - 1] : 0;
    return LineTiming{(b & 1) ? Pace::Reply : Pace::Fixed, milliseconds((b & 2) ? (b >> 2) : 0)};
}

class FuzzLine : public ByteChannel, public Clock
{
public:
    // The line's own microseconds, not the clock interface's nanoseconds.
    using Time = DeviceTime;

    FuzzLine(Input &in, const RecordingOutputs &out) : m_in(in), m_out(out) {}

    bool Purge() override
    {
        tick();
        collect();
        m_received.clear();
        return true;
    }

    quint32 Write(const quint8 *data, quint32 count) override
    {
        tick();
        ++m_request;
        answer(data, count);
        return count;
    }

    quint32 Read(quint8 *buffer, quint32 count) override
    {
        tick();
        collect();
        if (m_received.empty()) {
            if (!m_queue.empty() && m_queue.begin()->first <= m_now + readTimeout()) {
                m_now = std::max(m_now, m_queue.begin()->first);
                collect();
            } else {
                m_now += readTimeout();
                return 0;
            }
        }
        const quint32 n = std::min<quint32>(count, quint32(m_received.size()));
        // The second status byte made up by the line: it carries both the boot
        // bit and "CRC matched", and no reader of this unframed protocol can
        // tell it from the device's own, whether the whole reply is forged or
        // a reply cut short after its first byte is filled up by stray bytes.
        m_lastReadForged = n >= 2 && m_received[1].second == kStray;
        for (quint32 i = 0; i < n; ++i) {
            buffer[i] = m_received.front().first;
            const std::uint64_t from = m_received.front().second;
            if (from == kStray)
                m_strayRead = true;
            else if (from != m_request)
                m_staleRead = true;
            m_received.pop_front();
        }
        return n;
    }

    bool waitForBytes(quint32 count, milliseconds within) override
    {
        tick();
        const Time deadline = m_now + within;
        collect();
        while (m_received.size() < count) {
            if (m_queue.empty() || m_queue.begin()->first > deadline) {
                m_now = deadline;
                return false;
            }
            m_now = std::max(m_now, m_queue.begin()->first);
            collect();
        }
        return true;
    }

    void sleep(milliseconds duration) override
    {
        tick();
        m_now += duration;
    }
    Clock::Time now() const override { return m_now; }
    void sleepUntil(Clock::Time deadline) override
    {
        tick();
        m_now = std::max(m_now, std::chrono::ceil<Time>(deadline));
    }

    bool strayRead() const { return m_strayRead; }
    bool staleRead() const { return m_staleRead; }
    // The verdict is decided by the run's last read.
    bool verdictForged() const { return m_lastReadForged; }

protected:
    // Queues whatever reaches the tool's side in reply to one written request.
    virtual void answer(const quint8 *data, quint32 count) = 0;

    void arrive(Time due, const QByteArray &bytes, std::uint64_t from)
    {
        if (!bytes.isEmpty())
            m_queue.emplace(std::max(due, m_now), Arrival{bytes, from});
    }

    // Now and then bytes no request asked for.
    void maybeUnsolicited()
    {
        const std::uint8_t b = m_in.byte();
        if (b >= 0xF0)
            arrive(m_now + Span(m_in), m_in.bytes(1 + b % 8), kStray);
    }

    Input &m_in;
    Time m_now{0};
    std::uint64_t m_request = 0;

private:
    struct Arrival
    {
        QByteArray bytes;
        std::uint64_t from;
    };

    void tick()
    {
        if (++m_calls > kCallBound || m_now > kTimeBound)
            Fail("no end in sight: the update hangs", m_out);
    }

    void collect()
    {
        auto it = m_queue.begin();
        for (; it != m_queue.end() && it->first <= m_now; ++it)
            for (char c : it->second.bytes)
                m_received.emplace_back(quint8(c), it->second.from);
        m_queue.erase(m_queue.begin(), it);
    }

    const RecordingOutputs &m_out;
    std::multimap<Time, Arrival> m_queue;
    std::deque<std::pair<quint8, std::uint64_t>> m_received;
    std::uint64_t m_calls = 0;
    bool m_strayRead = false;
    bool m_staleRead = false;
    bool m_lastReadForged = false;
};

// Mode A: the device model answers; the line mangles its replies in transit.
class ModelLine : public FuzzLine
{
public:
    ModelLine(Input &in, const RecordingOutputs &out, DeviceModel &device) : FuzzLine(in, out), m_device(device) {}

protected:
    void answer(const quint8 *data, quint32 count) override
    {
        m_device.receive(data, count, m_now);
        while (const auto due = m_device.nextDue())
            mangle(*due, m_device.takeDue(*due));
        maybeUnsolicited();
    }

private:
    void mangle(Time due, QByteArray reply)
    {
        const std::uint8_t how = m_in.byte();
        switch (how & 7) {
        case 3: // lost
            return;
        case 4: // held up
            due += Span(m_in);
            break;
        case 5: // cut short
            reply.truncate(m_in.byte() % reply.size());
            break;
        case 6: // noise after it
            reply += m_in.bytes(1 + (how >> 3) % 10);
            break;
        case 7: { // the tail held up, still behind the head
            const qsizetype head = m_in.byte() % (reply.size() + 1);
            const Time tailDue = due + Span(m_in);
            arrive(due, reply.left(head), m_request);
            arrive(tailDue, reply.mid(head), m_request);
            return;
        }
        default:
            break;
        }
        arrive(due, reply, m_request);
    }

    DeviceModel &m_device;
};

// Mode B: replies of any length and content, on time, late or doubled.
class ScriptedLine : public FuzzLine
{
public:
    using FuzzLine::FuzzLine;

protected:
    void answer(const quint8 *data, quint32 count) override
    {
        const RequestCode code = count >= 3 ? RequestCode(data[2]) : RequestCode::GetStatus;
        const Time readEnd = m_now + ReplyWait(code) + kReadTimeout;
        const std::uint8_t how = m_in.byte();
        const QByteArray reply = m_in.bytes((how >> 3) % (ReplyMax + 1));
        switch (how & 7) {
        case 0:
            break; // no answer
        case 5:    // after the tool stopped reading
            arrive(readEnd + Span(m_in), reply, m_request);
            break;
        case 6: // answered twice
            arrive(m_now + Span(m_in), reply, m_request);
            arrive(m_now + Span(m_in), m_in.bytes(1 + m_in.byte() % ReplyMax), m_request);
            break;
        case 7: // somewhere in time
            arrive(m_now + Span(m_in), reply, m_request);
            break;
        default:
            arrive(m_now + microseconds(m_in.byte() * 100), reply, m_request);
            break;
        }
        maybeUnsolicited();
    }
};

quint32 ImageSize(Input &in)
{
    const std::uint8_t b = in.byte();
    // Images ending exactly on a bank boundary are followed by an empty bank;
    // anything else stays small so that runs stay fast.
    if (b == 0xFE)
        return 2 * BankSize;
    if (b == 0xFF)
        return BankSize;
    return in.be(2) % 3001;
}

void FillImage(Image &image, Input &in)
{
    image.ImageSize = ImageSize(in);
    const std::uint8_t kind = in.byte();
    std::uint64_t state = in.be(4) | 1;
    for (quint32 i = 0; i < image.ImageSize; ++i) {
        if (kind == 1)
            image.ImageBuffer[i] = 0xFF; // indistinguishable from erased flash
        else if (kind == 2)
            image.ImageBuffer[i] = 0;
        else {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            image.ImageBuffer[i] = quint8(state >> 24);
        }
    }
    image.ImageCrc = Crc16(image.data(), image.ImageSize);
}

quint32 StartAddress(Input &in)
{
    const std::uint8_t b = in.byte();
    if (b < 0xC0)
        return 0x0800C800;
    if (b < 0xE0)
        return 0xFFFFFFFFu - in.be(2); // banks that run past the top
    return in.be(4);
}

DeviceModel MakeModel(Input &in)
{
    DeviceFaults f;
    const std::uint8_t flags = in.byte();
    f.neverEnterBoot = (flags & 0x0F) == 1;
    f.neverErase = (flags & 0x0F) == 2;
    f.checkNeverEnds = (flags & 0x0F) == 3;
    f.wrongCrc = flags & 0x10;
    f.shortStatus = (flags & 0x0F) == 4;
    const std::uint8_t busy = in.byte();
    f.busyAlways = (busy & 0x0C) == 0x0C ? busy & 3 : 0;
    f.busyAfterCommit = (busy & 0x30) == 0x30 ? (busy >> 6) & 3 : 0;
    const std::uint8_t silent = in.byte();
    if (silent & 0x80)
        f.silent = {RequestCode(quint8(1 + silent % 8)), int((silent >> 3) & 7)};
    const std::uint8_t late = in.byte();
    if (late & 0x80)
        f.late = {RequestCode(quint8(1 + late % 8)), int((late >> 3) & 7)};
    f.extraBytes = in.byte() % 16;
    const std::uint8_t after = in.byte();
    f.silentAfter = after & 0x80 ? after & 0x7F : -1;

    DeviceTiming t;
    t.replyDelay = Span(in) / 4;
    t.lateBy = Span(in);
    t.bootDelay = Span(in);
    t.eraseTime = Span(in);
    t.commitTime = Span(in);
    t.checkTime = Span(in);
    return DeviceModel(f, t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The storage is 2 MiB; only its first ImageSize bytes are ever read.
    static Image image;

    Input in(data, size);
    const bool scripted = in.byte() & 1;
    FillImage(image, in);
    const quint32 address = StartAddress(in);
    StatusBytes status{in.byte(), in.byte()}; // left over from an earlier update
    RecordingOutputs out;

    if (scripted) {
        ScriptedLine line(in, out);
        BootSession link(line, line, out, status, in.byte(), TimingFrom(data, size));
        const bool ok = RunUpdate(link, image, address) == UpdateOutcome::Flashed;
        if (ok != (!out.lines.isEmpty() && out.lines.last() == kFlashed) || out.lines.count(kFlashed) != (ok ? 1 : 0))
            Fail("the result and the log disagree", out);
        return 0;
    }

    DeviceModel device = MakeModel(in);
    ModelLine line(in, out, device);
    BootSession link(line, line, out, status, 0, TimingFrom(data, size));
    const bool ok = RunUpdate(link, image, address) == UpdateOutcome::Flashed;
    if (ok != (!out.lines.isEmpty() && out.lines.last() == kFlashed) || out.lines.count(kFlashed) != (ok ? 1 : 0))
        Fail("the result and the log disagree", out);
    if (!ok)
        return 0;

    const QByteArray flash = device.readFlash(address, image.ImageSize);
    if (flash == QByteArray::fromRawData(reinterpret_cast<const char *>(image.data()), qsizetype(image.ImageSize)))
        return 0;
    // The device vouches only for the CRC.
    if (Crc16(reinterpret_cast<const quint8 *>(flash.constData()), quint32(flash.size())) == image.ImageCrc)
        return 0;
    if (line.verdictForged())
        return 0;
    Fail(line.strayRead()   ? "success claimed for a wrong flash after reading a stray byte"
         : line.staleRead() ? "success claimed for a wrong flash after reading an earlier reply"
                            : "success claimed for a wrong flash",
         out);
    return 0;
}

// Undefined behaviour fails the input like a crash; UBSAN_OPTIONS can still
// suppress a known report.
extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
