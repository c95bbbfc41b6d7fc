/*
 * Converts S-record text into one contiguous image. RecordLines supplies decoded lines, and the
 * type digit selects the width of the address or count field that splits each record. Length and
 * checksum are checked before the field is used; data records then go to RecordImage, which builds
 * the image after a termination record has been seen.
 */
#include "motorolasrecord.h"

#include "recordimage.h"
#include "recordlines.h"

namespace quillmar {

namespace {

// The result holds eight bytes at most; the widest field passed here is four.
quint64 BigEndian(QByteArrayView bytes)
{
    quint64 v = 0;
    for (char b : bytes)
        v = (v << 8) | quint8(b);
    return v;
}

// Width of the address (or count) field of each record type; 0 for S4, which
// is reserved.
constexpr qsizetype kFieldWidth[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

constexpr RecordSyntax kSyntax{2,
                               [](QByteArrayView line) {
                                   // The length test comes first because a line may be a single
                                   // character.
                                   return line.size() >= 2 && line.at(0) == 'S' && line.at(1) >= '0'
                                       && line.at(1) <= '9' && line.at(1) != '4';
                               },
                               "record does not start with S0-S3 or S5-S9", "text after the termination record"};

} // namespace

ConversionResult ParseSRecord(QByteArrayView text)
{
    RecordLines lines(text, kSyntax);
    RecordImage image;
    quint64 dataRecords = 0;
    QByteArray bytes;
    QByteArrayView line;
    while (lines.next(line, bytes)) {
        const qsizetype n = lines.number();
        // In 0 to 9 and never 4, since startsWell has let the line through; it indexes kFieldWidth
        // below.
        const int type = line.at(1) - '0';
        if (bytes.isEmpty())
            return FormatError{n, QStringLiteral("record too short")};
        const qsizetype count = quint8(bytes.at(0));
        // The count covers field, data and checksum but not itself: S9030000FC decodes to 4 bytes,
        // 3 + 1.
        if (bytes.size() != count + 1)
            return FormatError{n, QStringLiteral("record holds %1 bytes after its count, the count says %2")
                                      .arg(bytes.size() - 1)
                                      .arg(count)};
        const qsizetype width = kFieldWidth[type];
        // Field and checksum are the least a record holds. Without this test the data length,
        // count - width - 1, could be negative; an S1 with count 3 has no data.
        if (count < width + 1)
            return FormatError{n, QStringLiteral("count %1 is too small for an S%2 record").arg(count).arg(type)};
        quint8 sum = 0;
        for (char b : bytes)
            sum += quint8(b);
        // A whole record sums to 0xFF modulo 256: 03+00+00+FC. With FB at the end the sum is FE,
        // and FB + FF - FE gives the FC to suggest.
        if (sum != 0xFF) {
            const quint8 given = quint8(bytes.back());
            return FormatError{
                n, QStringLiteral("checksum is %1, should be %2").arg(Hex8(given), Hex8(quint8(given + 0xFF - sum)))};
        }
        const quint64 field = BigEndian(QByteArrayView(bytes).sliced(1, width));
        const QByteArrayView data = QByteArrayView(bytes).sliced(1 + width, count - width - 1);
        switch (type) {
        case 0:
            break;
        case 1:
        case 2:
        case 3:
            image.add(field, data, n);
            // An empty data record counts as well, though add() stores nothing for it.
            ++dataRecords;
            break;
        case 5:
        case 6:
            if (!data.isEmpty())
                return FormatError{n, QStringLiteral("count record S%1 carries data").arg(type)};
            if (field != dataRecords)
                return FormatError{n,
                                   QStringLiteral("record count says %1, there were %2").arg(field).arg(dataRecords)};
            break;
        default: // 7, 8, 9
            if (!data.isEmpty())
                return FormatError{n, QStringLiteral("termination record S%1 carries data").arg(type)};
            // The start address in the field is dropped. From here on next() refuses another
            // non-blank line.
            lines.endReached();
            break;
        }
    }
    if (lines.error())
        return *lines.error();
    if (!lines.ended())
        return FormatError{0, QStringLiteral("no termination record (S7, S8 or S9)")};
    return image.build();
}

} // namespace quillmar
