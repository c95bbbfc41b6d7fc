/*
 * Builds the request frames and holds the length, wait and reply size that belong to each request
 * code. Every builder starts from Header, which writes the common bytes and the fixed length, then
 * fills its own fields with the high byte first. BootSession::Transact sends the frame and reads
 * the reply into the same buffer, so a frame has to be built anew for each request.
 */
#include "protocol.h"

#include <cstring>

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

// At the fixed pace this time is spent in full on every request, so 100 data frames take at least
// a second. At the reply pace it is only the upper limit.
std::chrono::milliseconds ReplyWait(RequestCode code)
{
    switch (code) {
    case RequestCode::EnterBoot:
    case RequestCode::SetParams:
    case RequestCode::BankBegin:
        return 20ms;
    case RequestCode::EraseFlash:
        return 1000ms;
    case RequestCode::BankData:
        return 10ms;
    case RequestCode::BankEnd:
        return 2000ms;
    case RequestCode::GetStatus:
        return 100ms;
    case RequestCode::VerifyCrc:
        return 200ms;
    }
    return 0ms;
}

// Counts the three header bytes plus the fixed fields: BankBegin is 3 + 1 bank + 4 address + 4
// length = 12. For BankData it excludes the payload, which bankData adds.
quint32 FrameLength(RequestCode code)
{
    switch (code) {
    case RequestCode::EnterBoot:
    case RequestCode::GetStatus:
    case RequestCode::VerifyCrc:
        return 3;
    case RequestCode::SetParams:
        return 13;
    case RequestCode::EraseFlash:
        return 5;
    case RequestCode::BankBegin:
        return 12;
    case RequestCode::BankData:
        return 8;
    case RequestCode::BankEnd:
        return 4;
    }
    return 0;
}

// Ends a reply-paced wait early. GetStatus needs two bytes because PollStatus reads both; stopping
// at one could leave the second unread.
quint32 CompleteReplyLength(RequestCode code)
{
    return code == RequestCode::GetStatus ? 2 : 1;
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
