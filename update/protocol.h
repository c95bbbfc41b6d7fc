#pragma once

#include <QString>

#include <array>
#include <chrono>

namespace quillmar {

constexpr quint32 ReplyMax = 10;
constexpr quint32 BankSize = 20480;
constexpr quint32 ChunkSize = 50;

enum class RequestCode : quint8 {
    EnterBoot = 0x01,
    SetParams = 0x02,
    EraseFlash = 0x03,
    BankBegin = 0x04,
    BankData = 0x05,
    BankEnd = 0x06,
    GetStatus = 0x07,
    VerifyCrc = 0x08,
};

constexpr RequestCode kFirstRequestCode = RequestCode::EnterBoot;
constexpr RequestCode kLastRequestCode = RequestCode::VerifyCrc;

// True for a byte that names a request.
constexpr bool IsRequestCode(quint8 byte)
{
    return byte >= quint8(kFirstRequestCode) && byte <= quint8(kLastRequestCode);
}

// The two bytes EraseFlash carries so that no stray frame can wipe the flash;
// the boot loader (and our simulator) erase only when they match.
constexpr std::array<quint8, 2> kEraseFlashKey{0xE5, 0x5A};

// Every request starts with this byte.
constexpr quint8 kFrameStart = 0x01;

// Where a request's fields sit in its frame. Numbers are big-endian and four
// bytes wide unless a width is given.
struct FrameOffset
{
    static constexpr quint32 kTarget = 1;
    static constexpr quint32 kCode = 2;
    // SetParams: the image's CRC, start address and size.
    static constexpr quint32 kParamsCrc = 3;
    static constexpr quint32 kParamsCrcWidth = 2;
    static constexpr quint32 kParamsAddress = 5;
    static constexpr quint32 kParamsSize = 9;
    // EraseFlash: the two bytes of kEraseFlashKey.
    static constexpr quint32 kEraseKey = 3;
    // BankBegin, BankData, BankEnd: the bank slot (0 or 1).
    static constexpr quint32 kBank = 3;
    // BankBegin: where the bank goes and how long it is.
    static constexpr quint32 kBankAddress = 4;
    static constexpr quint32 kBankLength = 8;
    // BankData: the chunk's offset in the bank, its byte count, its bytes.
    static constexpr quint32 kChunkOffset = 4;
    static constexpr quint32 kChunkOffsetWidth = 3;
    static constexpr quint32 kChunkCount = 7;
    static constexpr quint32 kChunkData = 8;
};

// One request as the boot loader takes it.
struct RequestRow
{
    RequestCode code;
    quint32 length; // the frame's; BankData's without its data bytes
    std::chrono::milliseconds wait;
    quint32 replyLength; // the bytes that make a whole reply
};

// The request's row; the functions below read it.
const RequestRow &RequestRowOf(RequestCode code);

// How long after writing a request its reply must have arrived.
std::chrono::milliseconds ReplyWait(RequestCode code);

// Request length for a code; for BankData the length with no data bytes.
quint32 FrameLength(RequestCode code);

// How many bytes make a whole reply: the status reply carries two status
// bytes, every other reply is judged only by whether anything came back.
quint32 CompleteReplyLength(RequestCode code);

// One request, in a buffer that its reply is read into afterwards: a reply
// shorter than the request leaves the request's later bytes in place.
struct BootFrame
{
    std::array<quint8, FrameOffset::kChunkData + ChunkSize> bytes{};
    quint32 length = 0;

    RequestCode code() const { return RequestCode(bytes[FrameOffset::kCode]); }
    QString hex() const;

    static BootFrame enterBoot(quint8 target);
    static BootFrame setParams(quint8 target, quint16 crc, quint32 address, quint32 size);
    static BootFrame eraseFlash(quint8 target);
    static BootFrame bankBegin(quint8 target, quint8 bank, quint32 address, quint32 length);
    static BootFrame bankData(quint8 target, quint8 bank, quint32 offset, const quint8 *data, quint8 n);
    static BootFrame bankEnd(quint8 target, quint8 bank);
    static BootFrame getStatus(quint8 target);
    static BootFrame verifyCrc(quint8 target);
};

constexpr std::array<quint8, 2> kBankBusy = {0x01, 0x02}; // TransferStatus, per bank slot
constexpr quint8 kCheckRunning = 0x80;                    // TransferStatus
constexpr quint8 kBootRunning = 0x10;                     // BootStatus
constexpr quint8 kFlashErased = 0x20;                     // BootStatus
constexpr quint8 kCrcMatched = 0x80;                      // BootStatus

// The device's two status bytes as last reported. They outlive an update: the
// next one starts from what the previous one left.
struct StatusBytes
{
    quint8 TransferStatus = 0;
    quint8 BootStatus = 0;
};

} // namespace quillmar
