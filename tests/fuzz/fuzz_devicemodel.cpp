// The device model's request parser and state under arbitrary bytes, split
// anywhere and spread over time, with its outputs read in between: it must not
// crash, trip a sanitizer or grow without bound.

#include "devicemodel.h"
#include "fuzzinput.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace quillmar;

namespace {

using namespace std::chrono;

void Require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "device model: %s\n", what);
        __builtin_trap();
    }
}

DeviceTime Span(Input &in)
{
    // Spans from microseconds to seconds, so that both "just before" and
    // "long after" a deadline come up.
    static constexpr std::int64_t scale[4] = {1, 1000, 50000, 1000000};
    const std::uint8_t unit = in.byte() & 3;
    return DeviceTime(std::int64_t(in.byte()) * scale[unit]);
}

RequestSelector Selector(Input &in)
{
    const std::uint8_t b = in.byte();
    return {RequestCode(quint8(b % 10)), int(b / 10 % 4)};
}

DeviceModel MakeModel(Input &in)
{
    DeviceFaults f;
    const std::uint8_t flags = in.byte();
    f.neverEnterBoot = flags & 1;
    f.neverErase = flags & 2;
    f.checkNeverEnds = flags & 4;
    f.wrongCrc = flags & 8;
    f.shortStatus = flags & 16;
    f.busyAlways = (flags >> 5) & 3;
    f.busyAfterCommit = in.byte() & 3;
    f.silent = Selector(in);
    f.late = Selector(in);
    f.extraBytes = in.byte() % 20;
    const std::uint8_t after = in.byte();
    f.silentAfter = after < 128 ? -1 : after - 128;

    DeviceTiming t;
    t.replyDelay = Span(in);
    t.lateBy = Span(in);
    t.bootDelay = Span(in);
    t.eraseTime = Span(in);
    t.commitTime = Span(in);
    t.checkTime = Span(in);
    return DeviceModel(f, t);
}

// A frame the parser recognises, with fields from the input, so that the
// handlers are reached far more often than by raw bytes alone.
QByteArray Frame(Input &in)
{
    const std::uint8_t pick = in.byte();
    const auto code = RequestCode(1 + pick % 8);
    QByteArray f;
    f.append(char(kFrameStart));
    f.append(char(in.byte())); // target
    f.append(char(code));
    if (code == RequestCode::BankData) {
        f.append(char(in.byte() % 3)); // slot, sometimes out of range
        const std::uint32_t offset = in.be(2) % (BankSize + 100);
        f.append(char(offset >> 16)).append(char(offset >> 8)).append(char(offset));
        const std::uint8_t n = (pick & 0x80) ? in.byte() : in.byte() % (ChunkSize + 1);
        f.append(char(n));
        const auto data = in.bytes(std::min<std::uint32_t>(n, ChunkSize));
        f.append(data);
        return f;
    }
    if (code == RequestCode::EraseFlash && !(pick & 0x80)) {
        f.append(char(kEraseFlashKey[0])).append(char(kEraseFlashKey[1]));
        return f;
    }
    while (quint32(f.size()) < FrameLength(code))
        f.append(char(in.byte()));
    if (code == RequestCode::BankBegin && !(pick & 0x80))
        f[3] = char(f[3] & 1);
    return f;
}

struct Step
{
    enum Kind { Feed, Advance, Take, Read, Peek } kind;
    std::size_t length = 0;         // Feed: bytes of the stream
    DeviceTime by{0};               // Advance
    quint32 address = 0, count = 0; // Read
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    DeviceModel device = MakeModel(in);

    // The whole plan first, so that the byte stream can be looked at across
    // the chunks it is split into.
    std::vector<Step> steps;
    std::vector<std::uint8_t> stream;
    const auto feed = [&](const QByteArray &bytes) {
        std::size_t at = 0;
        while (at < std::size_t(bytes.size())) {
            const std::size_t n = std::min<std::size_t>(1 + in.byte() % 16, std::size_t(bytes.size()) - at);
            stream.insert(stream.end(), bytes.begin() + at, bytes.begin() + at + n);
            steps.push_back({Step::Feed, n});
            at += n;
            if (in.byte() & 1)
                steps.push_back({Step::Advance, 0, Span(in)});
        }
    };
    while (!in.empty()) {
        switch (in.byte() % 6) {
        case 0: {
            const auto raw = in.bytes(in.byte());
            feed(QByteArray(reinterpret_cast<const char *>(raw.data()), qsizetype(raw.size())));
            break;
        }
        case 1:
            feed(Frame(in));
            break;
        case 2:
            steps.push_back({Step::Advance, 0, Span(in)});
            break;
        case 3:
            steps.push_back({Step::Take});
            break;
        case 4: {
            Step read{Step::Read};
            read.address = in.be(4);
            read.count = in.be(2) + (in.byte() & 1);
            steps.push_back(read);
            break;
        }
        case 5:
            steps.push_back({Step::Peek});
            break;
        }
    }

    DeviceTime now{0};
    std::size_t fed = 0;
    for (const Step &step : steps) {
        switch (step.kind) {
        case Step::Feed:
            device.receive(stream.data() + fed, step.length, now);
            fed += step.length;
            break;
        case Step::Advance:
            now += step.by;
            break;
        case Step::Take: {
            device.takeDue(now);
            const auto next = device.nextDue();
            Require(!next || *next > now, "a reply due now was left behind");
            break;
        }
        case Step::Read:
            Require(device.readFlash(step.address, step.count).size() == qsizetype(step.count),
                    "flash read of the wrong size");
            break;
        case Step::Peek: {
            const auto next = device.nextDue();
            if (next && *next <= now)
                Require(!device.takeDue(now).isEmpty(), "a due reply with no bytes");
            break;
        }
        }
    }
    device.takeDue(DeviceTime::max());
    Require(!device.nextDue(), "replies left after taking everything");
    return 0;
}

// Undefined behaviour fails the input like a crash; UBSAN_OPTIONS can still
// suppress a known report.
extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
