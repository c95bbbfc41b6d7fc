/*
 * Converts Intel HEX text into one contiguous image. RecordLines hands over each non-blank line as
 * decoded bytes; the loop checks length and checksum before acting on the type. Address records
 * set a base that later data records add to their 16-bit offset. RecordImage gathers the data and
 * lays it out once the text has ended properly.
 */
#include "intelhex.h"

#include "recordimage.h"
#include "recordlines.h"

namespace quillmar {

namespace {

enum class HexRecord : quint8 {
    Data = 0x00,
    EndOfFile = 0x01,
    ExtendedSegment = 0x02,
    StartSegment = 0x03,
    ExtendedLinear = 0x04,
    StartLinear = 0x05,
};

// Count, two address bytes, type and checksum around the data.
constexpr qsizetype kFraming = 5;

// The 1 is the length of the ':' that is cut off before the hexadecimal digits are decoded.
constexpr RecordSyntax kSyntax{1, [](QByteArrayView line) { return line.front() == ':'; },
                               "record does not start with ':'", "text after the end-of-file record"};

} // namespace

ConversionResult ParseIntelHex(QByteArrayView text)
{
    RecordLines lines(text, kSyntax);
    RecordImage image;
    quint64 base = 0;
    QByteArray bytes;
    QByteArrayView line;
    while (lines.next(line, bytes)) {
        const qsizetype n = lines.number();
        if (bytes.size() < kFraming)
            return FormatError{n, QStringLiteral("record too short")};
        const qsizetype count = quint8(bytes.at(0));
        // The count covers the data alone: ":00000001FF" decodes to 5 bytes with count 0, and 5 =
        // 0 + 5. The slice below relies on this match.
        if (bytes.size() != count + kFraming)
            return FormatError{
                n, QStringLiteral("record holds %1 bytes, its count says %2").arg(bytes.size() - kFraming).arg(count)};
        quint8 sum = 0;
        for (char b : bytes)
            sum += quint8(b);
        // A whole record, checksum included, sums to 0 modulo 256: 00+00+00+01+FF = 0x100. Had the
        // last byte been FE, the sum would be FF, and FE - FF wraps to the FF that the message
        // suggests.
        if (sum != 0) {
            const quint8 given = quint8(bytes.back());
            return FormatError{
                n, QStringLiteral("checksum is %1, should be %2").arg(Hex8(given), Hex8(quint8(given - sum)))};
        }
        const quint32 offset = (quint32(quint8(bytes.at(1))) << 8) | quint8(bytes.at(2));
        const QByteArrayView data = QByteArrayView(bytes).sliced(4, count);
        // Reads two bytes unconditionally, so needCount(2) has to pass first.
        const auto be16 = [&] { return (quint32(quint8(data.at(0))) << 8) | quint8(data.at(1)); };
        const auto needCount = [&](qsizetype want) -> std::optional<FormatError> {
            if (count == want)
                return std::nullopt;
            return FormatError{n, QStringLiteral("record type %1 needs %2 data bytes, has %3")
                                      .arg(Hex8(quint8(bytes.at(3))))
                                      .arg(want)
                                      .arg(count)};
        };
        switch (HexRecord(bytes.at(3))) {
        case HexRecord::Data:
            // Ending exactly at the segment's end is allowed: offset 0xFFF0 takes 16 bytes, not
            // 17.
            if (offset + quint32(count) > 0x10000)
                return FormatError{n, QStringLiteral("data runs past offset 0xFFFF of its 64 KiB segment")};
            image.add(base + offset, data, n);
            break;
        case HexRecord::EndOfFile:
            if (auto error = needCount(0))
                return *error;
            lines.endReached();
            break;
        case HexRecord::ExtendedSegment:
            if (auto error = needCount(2))
                return *error;
            // Replaces the base, whichever record type set it: 0x1000 gives 0x10000 here, while
            // 0x0800 in a linear record gives 0x08000000.
            base = quint64(be16()) << 4;
            break;
        case HexRecord::ExtendedLinear:
            if (auto error = needCount(2))
                return *error;
            base = quint64(be16()) << 16;
            break;
        case HexRecord::StartSegment:
        case HexRecord::StartLinear:
            if (auto error = needCount(4))
                return *error;
            break;
        default:
            return FormatError{n, QStringLiteral("unknown record type %1").arg(Hex8(quint8(bytes.at(3))))};
        }
    }
    // Asked first, because a bad line also stops the loop before the end record and would
    // otherwise be reported as a missing one.
    if (lines.error())
        return *lines.error();
    if (!lines.ended())
        return FormatError{0, QStringLiteral("no end-of-file record (:00000001FF)")};
    return image.build();
}

} // namespace quillmar
