// A board's serial number: its encodings at the edges of their range, and the
// place in the image that may hold it.
#include "crc16.h"
#include "image.h"
#include "numberformat.h"
#include "numberplace.h"

#include <QTest>

#include <cstring>
#include <limits>

using namespace quillmar;

// Qt Test runs each slot once for every row its _data companion adds, pairing the two by name;
// numberedImage has no table and runs once. QFETCH finds a column by name and type, so a column
// added in a _data function and its QFETCH must change together.
class tst_Numbers : public QObject
{
    Q_OBJECT

private slots:
    void encoding_data();
    void encoding();
    void formatWords_data();
    void formatWords();
    void place_data();
    void place();
    void numberedImage();
};

void tst_Numbers::encoding_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<quint64>("number");
    QTest::addColumn<QByteArray>("bytes"); // empty: refused
    // Both limits are held as quint64. That lets max32 + 1 reach 0x100000000; in quint32 it would
    // wrap to 0, and the "past max" rows would ask for a number that encodes.
    const quint64 max32 = std::numeric_limits<quint32>::max();
    const quint64 max64 = std::numeric_limits<quint64>::max();
    QTest::newRow("u32le 0") << "u32le" << quint64(0) << QByteArray::fromHex("00000000");
    QTest::newRow("u32le 1") << "u32le" << quint64(1) << QByteArray::fromHex("01000000");
    QTest::newRow("u32le order") << "u32le" << quint64(0x12345678) << QByteArray::fromHex("78563412");
    QTest::newRow("u32le max") << "u32le" << max32 << QByteArray::fromHex("FFFFFFFF");
    QTest::newRow("u32le past max") << "u32le" << max32 + 1 << QByteArray();
    QTest::newRow("u32be 0") << "u32be" << quint64(0) << QByteArray::fromHex("00000000");
    QTest::newRow("u32be 1") << "u32be" << quint64(1) << QByteArray::fromHex("00000001");
    QTest::newRow("u32be order") << "u32be" << quint64(0x12345678) << QByteArray::fromHex("12345678");
    QTest::newRow("u32be max") << "u32be" << max32 << QByteArray::fromHex("FFFFFFFF");
    QTest::newRow("u32be past max") << "u32be" << max32 + 1 << QByteArray();
    QTest::newRow("u64le 0") << "u64le" << quint64(0) << QByteArray::fromHex("0000000000000000");
    QTest::newRow("u64le 1") << "u64le" << quint64(1) << QByteArray::fromHex("0100000000000000");
    QTest::newRow("u64le order") << "u64le" << quint64(0x0102030405060708) << QByteArray::fromHex("0807060504030201");
    // Every quint64 fits in eight bytes, so this format has no number past its limit to try.
    QTest::newRow("u64le max") << "u64le" << max64 << QByteArray::fromHex("FFFFFFFFFFFFFFFF");
    QTest::newRow("ascii:1 0") << "ascii:1" << quint64(0) << QByteArray("0");
    QTest::newRow("ascii:1 max") << "ascii:1" << quint64(9) << QByteArray("9");
    QTest::newRow("ascii:1 past max") << "ascii:1" << quint64(10) << QByteArray();
    QTest::newRow("ascii:6 1") << "ascii:6" << quint64(1) << QByteArray("000001");
    QTest::newRow("ascii:6 max") << "ascii:6" << quint64(999999) << QByteArray("999999");
    QTest::newRow("ascii:6 past max") << "ascii:6" << quint64(1000000) << QByteArray();
    // The largest width whose limit is set by its digits: nineteen nines still fit in quint64, and
    // so does the next number, 10^19, which must be refused.
    QTest::newRow("ascii:19 max") << "ascii:19" << quint64(9999999999999999999ULL) << QByteArray("9999999999999999999");
    QTest::newRow("ascii:19 past max") << "ascii:19" << quint64(10000000000000000000ULL) << QByteArray();
    QTest::newRow("ascii:20 0") << "ascii:20" << quint64(0) << QByteArray("00000000000000000000");
    // Twenty digits could express more than a quint64 holds, so here the type sets the limit.
    // 18446744073709551615 has exactly twenty digits and needs no padding.
    QTest::newRow("ascii:20 max") << "ascii:20" << max64 << QByteArray("18446744073709551615");
}

void tst_Numbers::encoding()
{
    QFETCH(QString, format);
    QFETCH(quint64, number);
    QFETCH(QByteArray, bytes);
    const auto parsed = ParseNumberFormat(format);
    // QVERIFY leaves the function on failure, so the dereferences of parsed below are reached only
    // with a value.
    QVERIFY(parsed);
    // An accepted word must come back letter for letter.
    QCOMPARE(NumberFormatWord(*parsed), format);
    const auto encoded = EncodeNumber(*parsed, number);
    // An empty array can mark a refusal because no format here encodes to zero bytes. EncodeNumber
    // and max() must then agree: for ascii:6, 1000000 is refused and is above 999999.
    if (bytes.isEmpty()) {
        QVERIFY(!encoded);
        QVERIFY(number > parsed->max());
    } else {
        QVERIFY(encoded);
        QCOMPARE(encoded->toHex(), bytes.toHex());
        QCOMPARE(encoded->size(), parsed->width());
    }
}

void tst_Numbers::formatWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("ascii:1") << "ascii:1" << true;
    QTest::newRow("ascii:20") << "ascii:20" << true;
    // This row and the next stand just outside the accepted widths, 1 to 20.
    QTest::newRow("ascii:0") << "ascii:0" << false;
    QTest::newRow("ascii:21") << "ascii:21" << false;
    // A plain integer conversion would read 07 as 7 and +5 as 5. Refusing both leaves one spelling
    // per width, which the round trip in encoding() depends on.
    QTest::newRow("ascii:07") << "ascii:07" << false;
    QTest::newRow("ascii:+5") << "ascii:+5" << false;
    QTest::newRow("ascii:") << "ascii:" << false;
    QTest::newRow("ascii") << "ascii" << false;
    QTest::newRow("U32LE") << "U32LE" << false;
    QTest::newRow("u16le") << "u16le" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_Numbers::formatWords()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QCOMPARE(ParseNumberFormat(text).has_value(), accepted);
}

namespace {

// Address of the image's first byte. With 64 bytes, the last one is at 0x0800403F.
constexpr quint32 kStart = 0x08004000;

// 64 bytes of code with an erased gap of 8 at offset 16.
Image SmallImage()
{
    Image image;
    image.ImageSize = 64;
    // Each byte holds its own offset, so the bytes quoted in a refusal show where they were read:
    // offset 4 gives 04 05 06 07, and offset 24 gives 18 in hex. No offset reaches 0xFF, so the
    // gap is the only run that looks erased.
    for (quint32 i = 0; i < image.ImageSize; ++i)
        image.ImageBuffer[i] = quint8(i);
    std::memset(image.ImageBuffer.get() + 16, 0xFF, 8);
    // Taken after the gap is filled, so that it covers the final contents.
    image.ImageCrc = Crc16(image.data(), image.ImageSize);
    return image;
}

} // namespace

void tst_Numbers::place_data()
{
    QTest::addColumn<quint32>("at");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("refusal"); // a part of it; empty: accepted
    QTest::newRow("erased, u64le fills it") << kStart + 16 << "u64le"
                                            << "";
    // Offsets 20 to 23, the last four bytes of the gap.
    QTest::newRow("erased, u32 at its end") << kStart + 20 << "u32be"
                                            << "";
    QTest::newRow("erased, ascii:8") << kStart + 16 << "ascii:8"
                                     << "";
    QTest::newRow("before the image") << kStart - 4 << "u32le"
                                      << "outside the image, which spans 0x8004000 to 0x800403F";
    QTest::newRow("after the image") << kStart + 64 << "u32le"
                                     << "outside the image";
    // Offsets 62 to 65: the first two bytes are inside the image, the last two past its end at 63.
    QTest::newRow("straddling the end") << kStart + 62 << "u32le"
                                        << "outside the image";
    QTest::newRow("straddling the start") << kStart - 1 << "ascii:2"
                                          << "outside the image";
    // Adding the four-byte width to this address wraps to 2 in 32 bits, so a range check made on
    // the wrapped sum could be misled.
    QTest::newRow("at the top of the address space") << 0xFFFFFFFEu << "u32le"
                                                     << "outside the image";
    QTest::newRow("on code") << kStart + 4 << "u32le"
                             << "holds 04 05 06 07 in the image, not erased bytes";
    // Offsets 22 and 23 are the end of the gap; 24 and 25 hold code, 18 and 19. A place erased
    // only in part is refused.
    QTest::newRow("half on code") << kStart + 22 << "u32le"
                                  << "holds FF FF 18 19 in the image";
    QTest::newRow("ascii:9 runs past the gap") << kStart + 16 << "ascii:9"
                                               << "holds FF FF FF FF FF FF FF FF 18";
}

void tst_Numbers::place()
{
    QFETCH(quint32, at);
    QFETCH(QString, format);
    QFETCH(QString, refusal);
    const Image image = SmallImage();
    // The parsed format is dereferenced unchecked, so each row must use a word that
    // ParseNumberFormat accepts.
    const QString said = NumberPlaceRefusal(image, kStart, NumberPlace{at, *ParseNumberFormat(format)});
    if (refusal.isEmpty()) {
        QCOMPARE(said, QString());
    } else {
        QVERIFY2(said.contains(refusal), qPrintable(said));
        // The refusal names the address asked for.
        QVERIFY2(said.contains(QStringLiteral("0x") + QString::number(at, 16).toUpper()), qPrintable(said));
    }
}

void tst_Numbers::numberedImage()
{
    const Image image = SmallImage();
    const auto number = EncodeNumber(*ParseNumberFormat(QStringLiteral("u32le")), 0xA1B2C3D4);
    // Offsets 18 to 21, within the gap and away from both its ends, so a write that is off by one
    // shows up as a changed neighbour. The bytes are D4 C3 B2 A1; none is FF, so all four differ
    // from what was there.
    const auto board = NumberedImage(image, kStart, kStart + 18, *number);
    QCOMPARE(board->ImageSize, image.ImageSize);
    // Every byte the file's but the four of the number.
    for (quint32 i = 0; i < image.ImageSize; ++i) {
        if (i >= 18 && i < 22)
            QCOMPARE(board->data()[i], quint8(number->at(int(i - 18))));
        else
            QCOMPARE(board->data()[i], image.data()[i]);
    }
    // Its own CRC, and the file's image left as it was.
    QCOMPARE(board->ImageCrc, Crc16(board->data(), board->ImageSize));
    // Two different images can share a 16-bit CRC, so this holds for the number chosen above and
    // may need another look if that number changes.
    QVERIFY(board->ImageCrc != image.ImageCrc);
    // Had the number been written through to the source's buffer, the stored CRC would no longer
    // match its bytes.
    QCOMPARE(image.ImageCrc, Crc16(image.data(), image.ImageSize));
}

QTEST_GUILESS_MAIN(tst_Numbers)
#include "tst_numbers.moc"
