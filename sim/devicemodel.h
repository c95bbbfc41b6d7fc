#pragma once

#include "protocol.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace quillmar {

using DeviceTime = std::chrono::microseconds;

// Picks requests by code: every one (occurrence 0) or only the k-th.
struct RequestSelector
{
    RequestCode code{}; // no code: none
    int occurrence = 0;
    bool matches(RequestCode requestCode, int seen) const
    {
        return IsRequestCode(quint8(code)) && code == requestCode && (occurrence == 0 || occurrence == seen);
    }
};

struct DeviceFaults
{
    bool neverEnterBoot = false;
    bool neverErase = false;
    bool checkNeverEnds = false;
    bool wrongCrc = false;       // the check always reports a mismatch
    bool shortStatus = false;    // status replies carry only the first byte
    quint8 busyAlways = 0;       // slot bits busy from the start, for good
    quint8 busyAfterCommit = 0;  // slot bits that stay busy once committed
    RequestSelector silent;      // these requests are lost: no effect, no answer
    RequestSelector late;        // these are carried out but answered too late
    RequestSelector strayBefore; // a stray byte reaches the tool just ahead of these answers
    int extraBytes = 0;          // garbage after every reply
    int silentAfter = -1;        // requests handled before going dead; -1 never
};

struct DeviceTiming
{
    DeviceTime replyDelay = std::chrono::milliseconds(1);
    DeviceTime lateBy = std::chrono::milliseconds(30); // past the request's wait and the read
    DeviceTime bootDelay = std::chrono::milliseconds(0);
    DeviceTime eraseTime = std::chrono::milliseconds(400);
    DeviceTime commitTime = std::chrono::milliseconds(800);
    DeviceTime checkTime = std::chrono::milliseconds(50);
    // Stalls: a random share of the replies goes out this much later, the
    // choice drawn from a generator seeded here so that a run repeats.
    double stallShare = 0.0;
    DeviceTime stallBy{0};
    std::uint64_t seed = kDefaultSeed;
    // One chosen reply held back on purpose.
    RequestSelector held;
    DeviceTime heldBy{0};

    static constexpr std::uint64_t kDefaultSeed = 20240601;
};

// The boards behind the adapter. By default one board is there from the start
// and stays; with a count, boards come and go as on a fixture where an
// operator puts one board after another.
struct DeviceBoards
{
    int count = 0;        // boards in turn; 0: the one board that is always there
    DeviceTime absent{0}; // silence before each board arrives
    DeviceTime stay{0};   // how long a board stays after its verdict (the CRC check's end)
    // A board running its application answers nothing but EnterBoot, which
    // takes it into its boot loader. Otherwise a board that arrives is already
    // in its boot loader.
    bool application = false;
    // The board there takes this request, answers it and is gone at once (a
    // board pulled out mid-update); the next comes `absent` later.
    RequestSelector leaveOn;
};

// The adapter and the device's boot loader as the tool relies on them, plus
// the faults a bench sees. The model never looks at a clock: every call says
// what time it is, so virtual-time tests and a real pseudo-terminal share it.
class DeviceModel
{
public:
    struct Request
    {
        DeviceTime at;
        QByteArray bytes;
    };

    explicit DeviceModel(DeviceFaults faults = {}, DeviceTiming timing = {}, DeviceBoards boards = {});

    // Bytes the tool wrote, arriving at `now`. Frames may be split or joined.
    void receive(const quint8 *data, std::size_t count, DeviceTime now);

    // Reply bytes that have reached the tool's side by `now`, in order.
    QByteArray takeDue(DeviceTime now);
    std::optional<DeviceTime> nextDue() const;

    QByteArray readFlash(quint32 address, quint32 length) const;
    // The range the last SetParams announced, as the flash holds it now (no
    // more than the device's flash).
    QByteArray announcedFlash() const { return readFlash(m_address, std::min(m_size, kFlashSize)); }

    // The device's flash: as much as the tool's image storage holds. A larger
    // announced range never checks out.
    static constexpr quint32 kFlashSize = 2 * 1024 * 1024;
    // With boards coming and going: each board's announced flash, in the order
    // they arrived, as far as the requests so far have seen them arrive.
    std::vector<QByteArray> boardFlashes() const;
    const std::vector<Request> &requests() const { return m_requests; }
    // With boards coming and going: when each board arrived, as far as the
    // requests so far have seen them arrive.
    const std::vector<DeviceTime> &arrivals() const { return m_arrivals; }
    std::size_t discardedBytes() const { return m_discarded; }
    // Replies that went out later than usual: stalls and the held one.
    int stalledReplies() const { return m_stalled; }

private:
    struct Slot
    {
        quint32 address = 0;
        std::vector<quint8> data; // erased-flash bytes where no frame landed
        bool open = false;
        DeviceTime busyUntil{0};
        bool stuck = false;
    };

    void handle(const quint8 *frame, quint32 length, DeviceTime now);
    void advanceBoards(DeviceTime now);
    void arrive(DeviceTime at);
    void leave(DeviceTime at);
    void reply(QByteArray bytes, RequestCode code, DeviceTime now, bool late);
    // VerifyCrc on a booted board: the flash's CRC against SetParams', ready
    // once the check's time has passed.
    void startCheck(DeviceTime now);
    quint8 transferStatus(DeviceTime now) const;
    quint8 bootStatus(DeviceTime now) const;
    void writeFlash(quint32 address, const std::vector<quint8> &data);

    DeviceFaults m_faults;
    DeviceTiming m_timing;
    DeviceBoards m_boards;
    QByteArray m_pending;
    std::multimap<DeviceTime, QByteArray> m_out;
    std::vector<Request> m_requests;
    std::map<quint8, int> m_seen;
    std::size_t m_discarded = 0;
    std::mt19937_64 m_random;
    // A stalled device answers in order: nothing overtakes a held reply.
    DeviceTime m_heldUntil{0};
    int m_stalled = 0;

    std::optional<DeviceTime> m_bootAt;
    std::optional<DeviceTime> m_erasedAt;
    quint16 m_crc = 0;
    quint32 m_address = 0;
    quint32 m_size = 0;
    Slot m_slots[2];
    std::optional<DeviceTime> m_checkDoneAt;
    bool m_crcMatched = false;

    int m_board = 1;   // the board there now, counted from 1; 0: none
    int m_arrived = 1; // boards that have arrived so far
    std::vector<DeviceTime> m_arrivals;
    bool m_inApplication = false;
    DeviceTime m_nextArrival{0}; // when the next board comes, while none is there
    std::optional<DeviceTime> m_leaveAt;
    std::vector<QByteArray> m_leftFlashes; // of the boards that have gone

    static constexpr quint32 kPage = 4096;
    std::map<quint32, std::vector<quint8>> m_flash; // by page number; absent: erased
};

} // namespace quillmar
