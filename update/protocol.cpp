#include "protocol.h"

#include <cstring>
#include <iterator>

using namespace std::chrono_literals;

namespace quillmar {

namespace {

// Writes the low width bytes, highest first: 0x1234 with width 2 shifts by 8 and then 0, giving 12
// 34. Higher bytes of value are dropped silently. Width must not exceed 4, or the shift would
// reach the size of the type.
void PutBe(quint8 *at, quint32 value, quint32 width)
{
    for (quint32 i = 0; i < width; ++i)
        at[i] = quint8(value >> (8 * (width - 1 - i)));
}

BootFrame Header(quint8 target, RequestCode code)
{
    BootFrame f;
    f.bytes[0] = kFrameStart;
    f.bytes[FrameOffset::kTarget] = target;
    f.bytes[FrameOffset::kCode] = quint8(code);
    f.length = FrameLength(code);
    return f;
}

} // namespace

const RequestRow &RequestRowOf(RequestCode code)
{
    // Every request, in code order: its frame length (BankData's without its
    // data bytes), how long after it goes out its reply must be there, and
    // how many bytes make a whole reply (the status reply carries two status
    // bytes; every other reply counts by whether anything came back).
    static constexpr RequestRow kRows[] = {
        {RequestCode::EnterBoot, 3, 20ms, 1},    {RequestCode::SetParams, 13, 20ms, 1},
        {RequestCode::EraseFlash, 5, 1000ms, 1}, {RequestCode::BankBegin, 12, 20ms, 1},
        {RequestCode::BankData, 8, 10ms, 1},     {RequestCode::BankEnd, 4, 2000ms, 1},
        {RequestCode::GetStatus, 3, 100ms, 2},   {RequestCode::VerifyCrc, 3, 200ms, 1},
    };
    static_assert(std::size(kRows) == size_t(kLastRequestCode) - size_t(kFirstRequestCode) + 1);
    static_assert([] {
        for (size_t i = 0; i < std::size(kRows); ++i) {
            if (size_t(kRows[i].code) != i + size_t(kFirstRequestCode))
                return false;
        }
        return true;
    }());
    return kRows[size_t(code) - size_t(kFirstRequestCode)];
}

std::chrono::milliseconds ReplyWait(RequestCode code)
{
    return RequestRowOf(code).wait;
}

quint32 FrameLength(RequestCode code)
{
    return RequestRowOf(code).length;
}

quint32 CompleteReplyLength(RequestCode code)
{
    return RequestRowOf(code).replyLength;
}

// Shows only the first length bytes, so it must run before the reply overwrites the request.
QString BootFrame::hex() const
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(length)).toHex(' '));
}

BootFrame BootFrame::enterBoot(quint8 target)
{
    return Header(target, RequestCode::EnterBoot);
}

BootFrame BootFrame::setParams(quint8 target, quint16 crc, quint32 address, quint32 size)
{
    BootFrame f = Header(target, RequestCode::SetParams);
    PutBe(&f.bytes[FrameOffset::kParamsCrc], crc, FrameOffset::kParamsCrcWidth);
    PutBe(&f.bytes[FrameOffset::kParamsAddress], address, 4);
    PutBe(&f.bytes[FrameOffset::kParamsSize], size, 4);
    return f;
}

BootFrame BootFrame::eraseFlash(quint8 target)
{
    BootFrame f = Header(target, RequestCode::EraseFlash);
    f.bytes[FrameOffset::kEraseKey] = kEraseFlashKey[0];
    f.bytes[FrameOffset::kEraseKey + 1] = kEraseFlashKey[1];
    return f;
}

BootFrame BootFrame::bankBegin(quint8 target, quint8 bank, quint32 address, quint32 length)
{
    BootFrame f = Header(target, RequestCode::BankBegin);
    f.bytes[FrameOffset::kBank] = bank;
    PutBe(&f.bytes[FrameOffset::kBankAddress], address, 4);
    PutBe(&f.bytes[FrameOffset::kBankLength], length, 4);
    return f;
}

// The caller keeps n within ChunkSize; the assertion checks this in debug builds only. Zero is
// valid and gives the empty closing frame, where data may point just past the bank's end and is
// not touched.
BootFrame BootFrame::bankData(quint8 target, quint8 bank, quint32 offset, const quint8 *data, quint8 n)
{
    Q_ASSERT(n <= ChunkSize);
    BootFrame f = Header(target, RequestCode::BankData);
    f.bytes[FrameOffset::kBank] = bank;
    PutBe(&f.bytes[FrameOffset::kChunkOffset], offset, FrameOffset::kChunkOffsetWidth);
    f.bytes[FrameOffset::kChunkCount] = n;
    if (n > 0)
        std::memcpy(&f.bytes[FrameOffset::kChunkData], data, n);
    // The sent length grows with the payload: 5 data bytes make 8 + 5 = 13, an empty frame stays
    // at 8.
    f.length += n;
    return f;
}

BootFrame BootFrame::bankEnd(quint8 target, quint8 bank)
{
    BootFrame f = Header(target, RequestCode::BankEnd);
    f.bytes[FrameOffset::kBank] = bank;
    return f;
}

BootFrame BootFrame::getStatus(quint8 target)
{
    return Header(target, RequestCode::GetStatus);
}

BootFrame BootFrame::verifyCrc(quint8 target)
{
    return Header(target, RequestCode::VerifyCrc);
}

} // namespace quillmar
