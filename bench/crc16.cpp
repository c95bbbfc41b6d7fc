// The image checksum against Boost's generic CRC: identical results on every
// short length and alignment and on a 2 MiB image, then the throughput of each
// over 2 MiB (goal: Crc16 at least 4 times Boost's, ideally 8).
//
// Exits non-zero on any mismatch.
#include "crc16.h"

#include <QRandomGenerator>

#include <boost/crc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace quillmar;

namespace {

using BoostModbus = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;

quint16 BoostCrc(const quint8 *data, std::size_t length)
{
    BoostModbus crc;
    crc.process_bytes(data, length);
    return quint16(crc.checksum());
}

constexpr std::size_t kImageSize = std::size_t{2} * 1024 * 1024;

// Best of several runs, each long enough to swamp the clock's resolution. The
// results go into a volatile and the buffer is declared touched on every pass,
// so no call can be dropped or hoisted out of the loop.
template <typename F>
double MegabytesPerSecond(const quint8 *data, std::size_t length, F crc)
{
    using Clock = std::chrono::steady_clock;
    volatile quint16 sink = 0;
    double best = 0;
    for (int run = 0; run < 7; ++run) {
        int repeats = 0;
        const auto start = Clock::now();
        auto elapsed = Clock::duration::zero();
        do {
            asm volatile("" : : "r"(data) : "memory");
            sink = sink ^ crc(data, length);
            ++repeats;
            elapsed = Clock::now() - start;
        } while (elapsed < std::chrono::milliseconds(200));
        const double seconds = std::chrono::duration<double>(elapsed).count();
        best = std::max(best, double(length) * repeats / seconds / 1e6);
    }
    return best;
}

} // namespace

int main()
{
    QRandomGenerator rng(20240611);
    std::vector<quint8> buffer(kImageSize + 64);
    for (quint8 &b : buffer)
        b = quint8(rng.bounded(256));

    int mismatches = 0;
    auto check = [&](std::size_t offset, std::size_t length) {
        const quint8 *p = buffer.data() + offset;
        const quint16 ours = Crc16(p, quint32(length));
        const quint16 theirs = BoostCrc(p, length);
        if (ours != theirs) {
            std::printf("mismatch: offset %zu length %zu: %04X, Boost %04X\n", offset, length, ours, theirs);
            ++mismatches;
        }
    };
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t length = 0; length <= 64; ++length)
            check(offset, length);
    for (std::size_t offset : {0, 1, 7, 8, 15})
        check(offset, kImageSize);
    // A running CRC over the image in two pieces.
    for (std::size_t split : {std::size_t(1), std::size_t(1000), kImageSize / 2 + 3}) {
        const quint16 head = Crc16(buffer.data(), quint32(split));
        const quint16 whole = Crc16Update(head, buffer.data() + split, quint32(kImageSize - split));
        if (whole != BoostCrc(buffer.data(), kImageSize)) {
            std::printf("mismatch: running CRC split at %zu: %04X\n", split, whole);
            ++mismatches;
        }
    }
    if (mismatches)
        return 1;

    const double ours = MegabytesPerSecond(buffer.data(), kImageSize,
                                           [](const quint8 *d, std::size_t n) { return Crc16(d, quint32(n)); });
    const double theirs = MegabytesPerSecond(buffer.data(), kImageSize, BoostCrc);
    std::printf("Crc16 %10.0f MB/s\nBoost %10.0f MB/s\nratio %10.1f\n", ours, theirs, ours / theirs);
    return 0;
}
