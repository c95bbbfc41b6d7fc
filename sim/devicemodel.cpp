#include "devicemodel.h"

#include "crc16.h"

#include <algorithm>
#include <cstring>

namespace quillmar {

namespace {

constexpr quint8 kGarbage = 0xEE;
// The tool reads for up to this long after a request's wait.
constexpr auto kReadWindow = std::chrono::milliseconds(10);

// Reads a big-endian number of up to four bytes: 0x12 0x34 with width 2 gives 0x1234.
quint32 GetBe(const quint8 *at, quint32 width)
{
    quint32 v = 0;
    for (quint32 i = 0; i < width; ++i)
        v = (v << 8) | at[i];
    return v;
}

// Uniform in [0, 1) from the top 53 bits: the same on every standard library,
// unlike std::uniform_real_distribution.
double UnitDraw(std::mt19937_64 &random)
{
    return double(random() >> 11) * 0x1.0p-53;
}

} // namespace

DeviceModel::DeviceModel(DeviceFaults faults, DeviceTiming timing, DeviceBoards boards)
    : m_faults(faults), m_timing(timing), m_boards(boards), m_random(timing.seed), m_inApplication(boards.application)
{
    // With a count of boards the place starts empty and the first board arrives at
    // m_boards.absent. With a count of 0, advanceBoards() does nothing and the board present from
    // the start stays.
    if (m_boards.count > 0) {
        m_board = m_arrived = 0;
        m_nextArrival = m_boards.absent;
    }
}

// Boards come and go with time alone; the model learns of it when asked.
void DeviceModel::advanceBoards(DeviceTime now)
{
    if (m_boards.count == 0)
        return;
    for (;;) {
        if (m_board != 0 && m_leaveAt && now >= *m_leaveAt) {
            leave(*m_leaveAt);
        } else if (m_board == 0 && m_arrived < m_boards.count && now >= m_nextArrival) {
            arrive(m_nextArrival);
        } else {
            return;
        }
    }
}

// A new board: blank flash, nothing announced, in its boot loader or in its
// application.
void DeviceModel::arrive(DeviceTime at)
{
    // m_seen is left alone, so faults that go by the count of a request run on from one board to
    // the next.
    m_board = ++m_arrived;
    m_arrivals.push_back(at);
    m_inApplication = m_boards.application;
    m_bootAt.reset();
    if (!m_inApplication)
        m_bootAt = at;
    m_erasedAt.reset();
    m_checkDoneAt.reset();
    m_crcMatched = false;
    m_crc = 0;
    m_address = m_size = 0;
    for (Slot &slot : m_slots)
        slot = Slot{};
    m_flash.clear();
}

void DeviceModel::leave(DeviceTime at)
{
    m_leftFlashes.push_back(announcedFlash());
    m_board = 0;
    m_nextArrival = at + m_boards.absent;
    m_leaveAt.reset();
}

std::vector<QByteArray> DeviceModel::boardFlashes() const
{
    std::vector<QByteArray> flashes = m_leftFlashes;
    if (m_board != 0)
        flashes.push_back(announcedFlash());
    return flashes;
}

void DeviceModel::receive(const quint8 *data, std::size_t count, DeviceTime now)
{
    m_pending.append(reinterpret_cast<const char *>(data), qsizetype(count));
    // Frames carry no length field: the code says how long one is. Anything
    // that cannot start a frame is skipped a byte at a time.
    for (;;) {
        const auto *p = reinterpret_cast<const quint8 *>(m_pending.constData());
        const qsizetype have = m_pending.size();
        if (have == 0)
            return;
        // Only one byte is dropped, since a real frame may start within the bytes that follow. The
        // code is checked as soon as it is there, before the rest of the frame arrives.
        if (p[0] != kFrameStart || (have > FrameOffset::kCode && !IsRequestCode(p[FrameOffset::kCode]))) {
            m_pending.remove(0, 1);
            ++m_discarded;
            continue;
        }
        if (have <= FrameOffset::kCode)
            return;
        const auto code = RequestCode(p[FrameOffset::kCode]);
        quint32 length = FrameLength(code);
        // A data frame's length depends on its chunk count, so that byte must be in before the
        // length is known. A count above ChunkSize cannot be a real frame and is skipped like any
        // other junk.
        if (code == RequestCode::BankData) {
            if (have <= FrameOffset::kChunkCount)
                return;
            if (p[FrameOffset::kChunkCount] > ChunkSize) {
                m_pending.remove(0, 1);
                ++m_discarded;
                continue;
            }
            length += p[FrameOffset::kChunkCount];
        }
        if (have < qsizetype(length))
            return;
        const QByteArray frame = m_pending.left(length);
        m_pending.remove(0, length);
        handle(reinterpret_cast<const quint8 *>(frame.constData()), length, now);
    }
}

void DeviceModel::handle(const quint8 *frame, quint32 length, DeviceTime now)
{
    using F = FrameOffset;
    const auto code = RequestCode(frame[F::kCode]);
    m_requests.push_back({now, QByteArray(reinterpret_cast<const char *>(frame), length)});
    // With no board, or one in its application, the request goes nowhere.
    advanceBoards(now);
    if (m_board == 0 || (m_inApplication && code != RequestCode::EnterBoot))
        return;
    const int seen = ++m_seen[quint8(code)];

    if (m_faults.silentAfter >= 0 && m_requests.size() > std::size_t(m_faults.silentAfter))
        return;
    if (m_faults.silent.matches(code, seen))
        return;
    const bool late = m_faults.late.matches(code, seen);
    const bool booted = m_bootAt && now >= *m_bootAt;
    const QByteArray ack(1, char(code));

    switch (code) {
    case RequestCode::EnterBoot:
        m_inApplication = false;
        if (!m_faults.neverEnterBoot && !m_bootAt)
            m_bootAt = now + m_timing.bootDelay;
        m_erasedAt.reset();
        m_checkDoneAt.reset();
        m_crcMatched = false;
        reply(ack, code, now, late);
        break;
    case RequestCode::SetParams:
        m_crc = quint16(GetBe(frame + F::kParamsCrc, F::kParamsCrcWidth));
        m_address = GetBe(frame + F::kParamsAddress, 4);
        m_size = GetBe(frame + F::kParamsSize, 4);
        reply(ack, code, now, late);
        break;
    case RequestCode::EraseFlash:
        if (booted && !m_faults.neverErase && frame[F::kEraseKey] == kEraseFlashKey[0]
            && frame[F::kEraseKey + 1] == kEraseFlashKey[1]) {
            m_flash.clear();
            m_erasedAt = now + m_timing.eraseTime;
            m_checkDoneAt.reset();
            m_crcMatched = false;
        }
        reply(ack, code, now, late);
        break;
    case RequestCode::BankBegin: {
        Slot &slot = m_slots[frame[F::kBank] & 1];
        const quint8 bit = kBankBusy[frame[F::kBank] & 1];
        const bool busy = (transferStatus(now) & bit) != 0;
        if (booted && frame[F::kBank] <= 1 && !busy) {
            slot.address = GetBe(frame + F::kBankAddress, 4);
            slot.data.assign(std::min(GetBe(frame + F::kBankLength, 4), BankSize), 0xFF);
            slot.open = true;
        }
        reply(ack, code, now, late);
        break;
    }
    case RequestCode::BankData: {
        Slot &slot = m_slots[frame[F::kBank] & 1];
        const quint32 offset = GetBe(frame + F::kChunkOffset, F::kChunkOffsetWidth);
        const quint32 n = frame[F::kChunkCount];
        if (slot.open && frame[F::kBank] <= 1 && n > 0 && quint64(offset) + n <= slot.data.size())
            std::memcpy(slot.data.data() + offset, frame + F::kChunkData, n);
        reply(ack, code, now, late);
        break;
    }
    case RequestCode::BankEnd: {
        Slot &slot = m_slots[frame[F::kBank] & 1];
        if (slot.open && frame[F::kBank] <= 1) {
            writeFlash(slot.address, slot.data);
            slot.open = false;
            slot.busyUntil = now + m_timing.commitTime;
            if (m_faults.busyAfterCommit & kBankBusy[frame[F::kBank]])
                slot.stuck = true;
        }
        reply(ack, code, now, late);
        break;
    }
    case RequestCode::GetStatus: {
        QByteArray status;
        status.append(char(transferStatus(now)));
        if (!m_faults.shortStatus)
            status.append(char(bootStatus(now)));
        reply(status, code, now, late);
        break;
    }
    case RequestCode::VerifyCrc:
        if (booted)
            startCheck(now);
        reply(ack, code, now, late);
        break;
    }
    if (m_boards.count > 0 && m_boards.leaveOn.matches(code, seen))
        leave(now);
}

void DeviceModel::startCheck(DeviceTime now)
{
    bool matched = false;
    if (m_size <= kFlashSize) {
        const QByteArray written = readFlash(m_address, m_size);
        matched = Crc16(reinterpret_cast<const quint8 *>(written.constData()), quint32(written.size())) == m_crc;
    }
    m_crcMatched = !m_faults.wrongCrc && matched;
    m_checkDoneAt = now + m_timing.checkTime;
    if (m_boards.count > 0 && !m_faults.checkNeverEnds)
        m_leaveAt = *m_checkDoneAt + m_boards.stay;
}

void DeviceModel::reply(QByteArray bytes, RequestCode code, DeviceTime now, bool late)
{
    bytes.append(QByteArray(m_faults.extraBytes, char(kGarbage)));
    if (m_faults.strayBefore.matches(code, m_seen[quint8(code)]))
        bytes.prepend(char(0x00));
    // A late reply must miss the tool's read window: with a wait of 100 ms and lateBy 5 ms, a
    // request at 0 is answered at 115 ms.
    DeviceTime due = late ? now + ReplyWait(code) + kReadWindow + m_timing.lateBy : now + m_timing.replyDelay;
    DeviceTime held{0};
    if (m_timing.held.matches(code, m_seen[quint8(code)]))
        held += m_timing.heldBy;
    // Drawn only when stalls are asked for, so that the same seed picks the
    // same replies however the other options are set.
    if (m_timing.stallShare > 0.0 && UnitDraw(m_random) < m_timing.stallShare)
        held += m_timing.stallBy;
    if (held > DeviceTime(0)) {
        due += held;
        ++m_stalled;
        m_heldUntil = std::max(m_heldUntil, due);
    } else {
        // A reply that is not held itself queues behind held ones: due at 20 ms with m_heldUntil
        // at 300 ms, it goes out at 300 ms.
        due = std::max(due, m_heldUntil);
    }
    m_out.emplace(due, std::move(bytes));
}

quint8 DeviceModel::transferStatus(DeviceTime now) const
{
    quint8 status = 0;
    for (int i = 0; i < 2; ++i) {
        const Slot &slot = m_slots[i];
        if ((m_faults.busyAlways & kBankBusy[i]) || slot.stuck || now < slot.busyUntil)
            status |= kBankBusy[i];
    }
    if (m_checkDoneAt && (m_faults.checkNeverEnds || now < *m_checkDoneAt))
        status |= kCheckRunning;
    return status;
}

quint8 DeviceModel::bootStatus(DeviceTime now) const
{
    quint8 status = 0;
    if (m_bootAt && now >= *m_bootAt)
        status |= kBootRunning;
    if (m_erasedAt && now >= *m_erasedAt)
        status |= kFlashErased;
    // The match is known from the request on, but shows only once checkTime has passed.
    if (m_checkDoneAt && !m_faults.checkNeverEnds && now >= *m_checkDoneAt && m_crcMatched)
        status |= kCrcMatched;
    return status;
}

QByteArray DeviceModel::takeDue(DeviceTime now)
{
    QByteArray due;
    auto it = m_out.begin();
    // A reply due exactly now is included, so a caller that sleeps until nextDue() gets it.
    for (; it != m_out.end() && it->first <= now; ++it)
        due += it->second;
    m_out.erase(m_out.begin(), it);
    return due;
}

std::optional<DeviceTime> DeviceModel::nextDue() const
{
    if (m_out.empty())
        return std::nullopt;
    return m_out.begin()->first;
}

void DeviceModel::writeFlash(quint32 address, const std::vector<quint8> &data)
{
    quint64 at = address;
    std::size_t done = 0;
    // Pages are made on first write and start as 0xFF. If kPage were 256, 20 bytes at address 250
    // would put 6 in page 0 and 14 in page 1. The 64-bit position ends the loop at the top of the
    // address space instead of wrapping to 0.
    while (done < data.size() && at <= 0xFFFFFFFFull) {
        const quint32 page = quint32(at / kPage);
        const quint32 within = quint32(at % kPage);
        const std::size_t n = std::min<std::size_t>(kPage - within, data.size() - done);
        auto [it, fresh] = m_flash.try_emplace(page);
        if (fresh)
            it->second.assign(kPage, 0xFF);
        std::memcpy(it->second.data() + within, data.data() + done, n);
        done += n;
        at += n;
    }
}

QByteArray DeviceModel::readFlash(quint32 address, quint32 length) const
{
    QByteArray bytes(qsizetype(length), char(0xFF));
    quint64 at = address;
    quint32 done = 0;
    while (done < length && at <= 0xFFFFFFFFull) {
        const quint32 page = quint32(at / kPage);
        const quint32 within = quint32(at % kPage);
        const quint32 n = std::min<quint32>(kPage - within, length - done);
        // A page that was never written is not in the map, and its bytes keep the 0xFF set above.
        if (auto it = m_flash.find(page); it != m_flash.end())
            std::memcpy(bytes.data() + done, it->second.data() + within, n);
        done += n;
        at += n;
    }
    return bytes;
}

} // namespace quillmar
