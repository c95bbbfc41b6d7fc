/*
 * Checks how image files in Intel HEX, S-record, ELF and raw form are recognised, converted and
 * loaded. Tables of small hand-built files state the expected address and bytes, or the line and
 * message of the refusal, and the test functions run each row through the parser, the detector or
 * the whole file load. Random record texts go both to the parser and to srec_cat, and most ELF
 * layouts are compared with objcopy. Rows that need an external tool skip when it cannot do its
 * part. The ELF tests share one temporary directory, while the other file tests make their own.
 */
#include "elffixture.h"
#include "elfimage.h"
#include "image.h"
#include "imagefile.h"
#include "imageformat.h"
#include "intelhex.h"
#include "motorolasrecord.h"
#include "recordingoutputs.h"
#include "recordwriter.h"
#include "sreccat.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quillmar;
using namespace recordwriter;
using namespace sreccat;
using namespace elffixture;

// Test-table columns travel through Qt's meta-type system; this has to stand before the first
// addColumn<ImageFormat>.
Q_DECLARE_METATYPE(quillmar::ImageFormat)

namespace {

// Puts the ending after the last record too, so a row that wants a text without a final newline
// adds its last record outside the call.
QByteArray Lines(std::initializer_list<QByteArray> records, const char *ending = "\n")
{
    QByteArray text;
    for (const QByteArray &r : records)
        text += r + ending;
    return text;
}

// The bytes expected where a gap between records is filled: 0xFF, the value the rows below expect
// in every unwritten place.
QByteArray Fill(int n)
{
    return QByteArray(n, char(0xFF));
}

// A random image of a few blocks, written as records of random lengths in
// either format, with the variations a real tool's output shows.
QByteArray GenerateText(QRandomGenerator &rng, ImageFormat format)
{
    // One to three blocks of at most 300 bytes with gaps under 0x20000 keep the whole span far
    // below the 2 MiB limit, so an undamaged text is not refused for its size.
    const int blocks = 1 + rng.bounded(3);
    const bool high = rng.bounded(3) == 0;
    quint64 at = high ? 0x08000000 + rng.bounded(0x10000) : rng.bounded(0x30000);
    // Replaces the start chosen above, even a high one, by 0xFFF8 to 0xFFFF. With such a start a
    // block longer than eight bytes must cross 0x10000, where the bases of Intel HEX and the
    // address widths of S-records change.
    if (rng.bounded(6) == 0)
        at = 0xFFFF - rng.bounded(8); // records about a 64 KiB boundary
    QList<QByteArray> records;
    quint32 dataRecords = 0;
    // A type 2 base holds 16 bits counted in units of 16 bytes and so reaches just under 1 MiB;
    // high images near 0x08000000 need the linear base instead.
    const bool segmented = format == ImageFormat::IntelHex && !high && rng.bounded(2);
    // No real base equals -1, so the first data record gets a base record before it, even for base
    // 0.
    qint64 base = -1;
    for (int b = 0; b < blocks; ++b) {
        int length = 1 + rng.bounded(300);
        while (length > 0) {
            const int n = std::min(length, 1 + int(rng.bounded(32)));
            QByteArray data(n, Qt::Uninitialized);
            for (char &c : data)
                c = char(rng.bounded(256));
            if (format == ImageFormat::IntelHex) {
                // Segmented bases round down to 16 bytes, so the offset is 0 to 15 and a new base
                // comes before nearly every record: address 0x12345 gives base 0x1234 and offset
                // 5. Linear bases round down to 64 KiB, so a record starting near offset 0xFFFF
                // can run past it, which the "hex offset wraps" row of parse_data shows to be
                // refused.
                const quint64 recordBase = segmented ? (at & ~quint64(0xF)) : (at & ~quint64(0xFFFF));
                if (qint64(recordBase) != base) {
                    records << (segmented ? IhexBase(2, quint16(recordBase >> 4))
                                          : IhexBase(4, quint16(recordBase >> 16)));
                    base = qint64(recordBase);
                }
                records << Ihex(0, quint16(at - recordBase), data);
            } else {
                // Picks an address width that still holds the record's last byte, or a wider one
                // at random, as real tools do not agree on the narrowest. The record type follows
                // from it: 2, 3 or 4 address bytes make S1, S2 or S3. A record ending exactly at
                // 0x10000 may still be S1, since its last byte is at 0xFFFF.
                const int width = at + n <= 0x10000 ? 2 + rng.bounded(3) : at + n <= 0x1000000 ? 3 + rng.bounded(2) : 4;
                records << Srec(width - 1, quint32(at), width, data);
            }
            ++dataRecords;
            at += quint64(n);
            length -= n;
        }
        // Half the gaps are below 64 bytes, and may be 0 so that two blocks touch; the others can
        // leap over one or two 64 KiB boundaries.
        at += rng.bounded(2) ? rng.bounded(64) : rng.bounded(0x20000);
    }
    QByteArray text;
    if (format == ImageFormat::IntelHex) {
        // A start address record, type 3 or 5, carries no image data; one text in four gets one to
        // show that it changes nothing.
        if (rng.bounded(4) == 0)
            records << Ihex(rng.bounded(2) ? 3 : 5, 0, QByteArray(4, char(rng.bounded(256))));
        records << IhexEnd();
    } else {
        if (rng.bounded(2))
            records.prepend(Srec(0, 0, 2, "hdr"));
        if (rng.bounded(2))
            records << Srec(5, dataRecords, 2, {});
        // S7, S8 and S9 carry an address of 4, 3 and 2 bytes, which is 11 minus the type. The type
        // is drawn without regard to the data records, so an S1 text may end in S7.
        const int end = 7 + rng.bounded(3);
        records << Srec(end, 0, 11 - end, {});
    }
    const char *ending = rng.bounded(3) == 0 ? "\r\n" : "\n";
    // One record in eight is written in lower case, but the leading S is put back: a lower-case s
    // is refused, as parse_data shows. Intel HEX records hold no s, so the replacement leaves them
    // alone.
    for (const QByteArray &r : records)
        text += (rng.bounded(8) == 0 ? r.toLower().replace('s', 'S') : r) + ending;
    return text;
}

// One small damage: a changed, dropped or added character, a dropped or
// doubled line, or a cut.
QByteArray Mutate(QRandomGenerator &rng, QByteArray text)
{
    // Holds characters that keep a record plausible, such as digits, colon and S, and some that
    // break it. The size less one leaves out the terminating NUL.
    static const char alphabet[] = "0123456789ABCDEFabcdef:S \r\nxG";
    // The text must not be empty, as there would be no position to draw. The result may equal the
    // input, since case 0 can put back the character it replaces, so a mutated text is not sure to
    // be invalid.
    const qsizetype at = rng.bounded(text.size());
    switch (rng.bounded(6)) {
    case 0:
        text[at] = alphabet[rng.bounded(int(sizeof alphabet - 1))];
        break;
    case 1:
        text.remove(at, 1);
        break;
    case 2:
        text.insert(at, alphabet[rng.bounded(int(sizeof alphabet - 1))]);
        break;
    case 3:
    case 4: {
        // A text that ends in a newline splits into its lines and an empty last piece. Dropping
        // that piece takes away the final newline, and doubling it adds a blank line; both leave
        // the records intact. In a CRLF text the CR stays with its line.
        QList<QByteArray> ls = text.split('\n');
        const qsizetype i = rng.bounded(ls.size());
        if (rng.bounded(2))
            ls.removeAt(i);
        else
            ls.insert(i, ls.at(i));
        text = ls.join('\n');
        break;
    }
    default:
        text.truncate(at);
        break;
    }
    return text;
}

} // namespace

// QTest runs each test function once for every row its _data partner adds, and once if it has no
// partner. A failed check ends the current row, not the whole table.
class tst_ImageFormats : public QObject
{
    Q_OBJECT

private slots:
    void formatWords_data();
    void formatWords();

    void parse_data();
    void parse();
    void largestSpanFits();

    void detect_data();
    void detect();

    void loadFile_data();
    void loadFile();
    void tooLargeText();

    void agreesWithSrecCat();

    void elfLayout_data();
    void elfLayout();
    void elfRefused_data();
    void elfRefused();

private:
    // Shared by the ELF tests for what they link and for the files they load; it is deleted with
    // the test object after the last test.
    QTemporaryDir m_dir;
};

void tst_ImageFormats::formatWords_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("format"); // -1: refused
    QTest::newRow("auto") << "auto" << int(ImageFormat::Auto);
    QTest::newRow("bin") << "bin" << int(ImageFormat::Bin);
    QTest::newRow("ihex") << "ihex" << int(ImageFormat::IntelHex);
    QTest::newRow("srec") << "srec" << int(ImageFormat::SRecord);
    QTest::newRow("upper case") << "IHEX" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("hex") << "hex" << -1;
    QTest::newRow("trailing space") << "bin " << -1;
}

// Formats are compared as int so that -1 can stand for a refused word. An accepted word must also
// come back unchanged from ImageFormatWord, which keeps the two functions inverse to each other.
void tst_ImageFormats::formatWords()
{
    QFETCH(QString, word);
    QFETCH(int, format);
    const auto parsed = ParseImageFormat(word);
    QCOMPARE(parsed ? int(*parsed) : -1, format);
    if (parsed)
        QCOMPARE(ImageFormatWord(*parsed), word);
}

void tst_ImageFormats::parse_data()
{
    QTest::addColumn<ImageFormat>("format");
    QTest::addColumn<QByteArray>("text");
    // A plain int, although addresses use all 32 bits: 0xFFFFFFFC is stored as -4, and parse()
    // turns it back with a cast to quint32.
    QTest::addColumn<int>("address");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("errorLine"); // -1: accepted
    QTest::addColumn<QString>("error");

    const auto ok = [](const char *name, ImageFormat f, const QByteArray &text, quint32 address,
                       const QByteArray &bytes) {
        QTest::newRow(name) << f << text << int(address) << bytes << -1 << QString();
    };
    // Line numbers start at 1; 0 marks a fault of the text as a whole, such as a missing end
    // record or too wide a span. The message needs to hold only the given part.
    const auto bad = [](const char *name, ImageFormat f, const QByteArray &text, int line, const char *error) {
        QTest::newRow(name) << f << text << 0 << QByteArray() << line << QString::fromUtf8(error);
    };
    const ImageFormat H = ImageFormat::IntelHex, S = ImageFormat::SRecord;
    const QByteArray d4("\x01\x02\x03\x04", 4);

    // Intel HEX
    ok("hex plain", H, Lines({Ihex(0, 0x0000, d4), IhexEnd()}), 0, d4);
    ok("hex CRLF", H, Lines({Ihex(0, 0x0010, d4), IhexEnd()}, "\r\n"), 0x10, d4);
    ok("hex no final newline", H, Lines({Ihex(0, 0, d4)}) + IhexEnd(), 0, d4);
    ok("hex lower case digits", H, Lines({Ihex(0, 0, d4).toLower(), IhexEnd()}), 0, d4);
    ok("hex blank lines anywhere", H, "\n" + Lines({Ihex(0, 0, d4), "", IhexEnd(), "", "\r"}, "\n"), 0, d4);
    // Data at 0x100 and 0x104 leaves 0x101 to 0x103 unwritten, so five bytes come out, three of
    // them filler.
    ok("hex gap filled with FF", H, Lines({Ihex(0, 0x100, "A"), Ihex(0, 0x104, "B"), IhexEnd()}), 0x100,
       "A" + Fill(3) + "B");
    ok("hex records out of order", H, Lines({Ihex(0, 0x104, "B"), Ihex(0, 0x100, "A"), IhexEnd()}), 0x100,
       "A" + Fill(3) + "B");
    ok("hex extended linear", H, Lines({IhexBase(4, 0x0800), Ihex(0, 0xC800, d4), IhexEnd()}), 0x0800C800, d4);
    // The second base starts exactly where the first one's offsets end: 0x0800FFFF is followed by
    // 0x08010000, so the four bytes are contiguous with no filler.
    ok("hex linear across 64 KiB", H,
       Lines({IhexBase(4, 0x0800), Ihex(0, 0xFFFE, "ab"), IhexBase(4, 0x0801), Ihex(0, 0x0000, "cd"), IhexEnd()}),
       0x0800FFFE, "abcd");
    // A segment base counts in 16-byte units: 0x1234 becomes 0x12340, and offset 0x10 makes
    // 0x12350.
    ok("hex extended segment", H, Lines({IhexBase(2, 0x1234), Ihex(0, 0x0010, d4), IhexEnd()}), 0x12350, d4);
    ok("hex start addresses ignored", H,
       Lines({Ihex(3, 0, QByteArray(4, 'x')), Ihex(5, 0, QByteArray(4, 'y')), Ihex(0, 8, d4), IhexEnd()}), 8, d4);
    // The second record covers addresses 2 and 3 again with the 03 04 already there. Overlap alone
    // is no fault; differing bytes are, as the "hex overlap" row shows.
    ok("hex same bytes twice", H, Lines({Ihex(0, 0, d4), Ihex(0, 2, "\x03\x04"), IhexEnd()}), 0, d4);
    // A record without data must not stretch the image: if it did, the result would reach up to
    // 0x50 instead of ending after four bytes.
    ok("hex empty data record", H, Lines({Ihex(0, 0x50, {}), Ihex(0, 0, d4), IhexEnd()}), 0, d4);
    // The last byte lands on 0xFFFFFFFF, so the address one past the end is 2^32 and does not fit
    // in 32 bits. End computations need a wider type for this row to pass.
    ok("hex top of address space", H, Lines({IhexBase(4, 0xFFFF), Ihex(0, 0xFFFC, d4), IhexEnd()}), 0xFFFFFFFC, d4);

    // The last character is the low digit of the checksum. Swapping it between 0 and 1 leaves a
    // valid digit that is sure to differ, so nothing but the checksum is wrong.
    QByteArray badSum = Ihex(0, 0, d4);
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    bad("hex bad checksum", H, Lines({Ihex(0, 0, d4), badSum, IhexEnd()}), 2, "checksum is");
    bad("hex missing end of file", H, Lines({Ihex(0, 0, d4)}), 0, "no end-of-file record");
    bad("hex text after end", H, Lines({Ihex(0, 0, d4), IhexEnd(), "junk"}), 3, "after the end-of-file");
    bad("hex record after end", H, Lines({IhexEnd(), Ihex(0, 0, d4), IhexEnd()}), 2, "after the end-of-file");
    bad("hex overlap", H, Lines({Ihex(0, 0, d4), Ihex(0, 0x10, "x"), Ihex(0, 2, "zz"), IhexEnd()}), 3,
        "data at 0x00000002 differs from that of line 1");
    // Base 0x20 puts the second byte at 0x200000. Both ends count, so the span is 0x200001 bytes,
    // one more than fits; largestSpanFits covers the other side of this limit.
    bad("hex span too large", H, Lines({Ihex(0, 0, "a"), IhexBase(4, 0x20), Ihex(0, 0, "b"), IhexEnd()}), 0,
        "data spans 2097153 bytes, from 0x00000000 to 0x00200000 (at most 2097152)");
    bad("hex offset wraps", H, Lines({Ihex(0, 0xFFFE, d4), IhexEnd()}), 1, "past offset 0xFFFF");
    bad("hex no colon", H, Lines({" " + Ihex(0, 0, d4), IhexEnd()}), 1, "does not start with ':'");
    // The record has a colon and 18 digits: count 2, offset 4, type 2, data 8, checksum 2. The
    // space is therefore character 20, counting columns from 1.
    bad("hex trailing space", H, Lines({Ihex(0, 0, d4) + " ", IhexEnd()}), 1, "byte 0x20 at column 20");
    bad("hex bad digit", H, Lines({IhexEnd().replace(3, 1, "G")}), 1, "'G' at column 4 is not a hexadecimal digit");
    bad("hex odd digits", H, Lines({Ihex(0, 0, d4).chopped(1), IhexEnd()}), 1, "odd number");
    // The checksum suits the bytes as they stand, since 05+01+02+03+04 is 0x0F and F1 brings it to
    // 0x100. That leaves the count as the one fault to report.
    bad("hex count disagrees", H, Lines({":0500000001020304F1", IhexEnd()}), 1,
        "record holds 4 bytes, its count says 5");
    bad("hex unknown type", H, Lines({Ihex(6, 0, d4), IhexEnd()}), 1, "unknown record type 06");
    bad("hex short linear base", H, Lines({Ihex(4, 0, "\x08"), IhexEnd()}), 1, "needs 2 data bytes");
    bad("hex end with data", H, Lines({Ihex(0, 0, d4), Ihex(1, 0, "x")}), 2, "needs 0 data bytes");
    bad("hex no data", H, Lines({IhexEnd()}), 0, "no data records");
    bad("hex bare CR ending", H, Ihex(0, 0, d4) + "\r" + IhexEnd(), 1, "at column");

    // S-records
    ok("srec S1", S, Lines({Srec(0, 0, 2, "hdr"), Srec(1, 0x1000, 2, d4), Srec(9, 0, 2, {})}), 0x1000, d4);
    ok("srec S2 CRLF", S, Lines({Srec(2, 0x123456, 3, d4), Srec(8, 0, 3, {})}, "\r\n"), 0x123456, d4);
    ok("srec S3 with count", S,
       Lines({Srec(3, 0x0800C800, 4, d4), Srec(3, 0x0800C806, 4, "z"), Srec(5, 2, 2, {}), Srec(7, 0x0800C800, 4, {})}),
       0x0800C800, d4 + Fill(2) + "z");
    // S6 carries its count in three bytes where S5 uses two; both must match the number of data
    // records, here 1.
    ok("srec S6 count", S, Lines({Srec(1, 0, 2, d4), Srec(6, 1, 3, {}), Srec(9, 0, 2, {})}), 0, d4);
    ok("srec lower case digits", S, Lines({Srec(1, 0, 2, d4).toLower().replace('s', 'S'), Srec(9, 0, 2, {})}), 0, d4);
    // Unlike the 16-bit offset of Intel HEX, an S1 record may run on past 0xFFFF: these bytes lie
    // at 0xFFFE to 0x10001.
    ok("srec S1 past 0xFFFF", S, Lines({Srec(1, 0xFFFE, 2, d4), Srec(9, 0, 2, {})}), 0xFFFE, d4);

    QByteArray badSrec = Srec(1, 0, 2, d4);
    badSrec.back() = badSrec.back() == '0' ? '1' : '0';
    bad("srec bad checksum", S, Lines({Srec(0, 0, 2, {}), badSrec, Srec(9, 0, 2, {})}), 2, "checksum is");
    bad("srec missing termination", S, Lines({Srec(1, 0, 2, d4)}), 0, "no termination record");
    bad("srec text after termination", S, Lines({Srec(1, 0, 2, d4), Srec(9, 0, 2, {}), "x"}), 3,
        "after the termination record");
    bad("srec wrong count", S, Lines({Srec(1, 0, 2, d4), Srec(5, 2, 2, {}), Srec(9, 0, 2, {})}), 2,
        "record count says 2, there were 1");
    bad("srec S4", S, Lines({Srec(4, 0, 2, d4), Srec(9, 0, 2, {})}), 1, "does not start with");
    bad("srec lower-case s", S, Lines({Srec(1, 0, 2, d4).replace('S', 's'), Srec(9, 0, 2, {})}), 1, "does not start");
    // The count covers address, data and checksum, so an S1 record needs at least 3: two address
    // bytes and the checksum.
    bad("srec count too small", S, Lines({"S1020000", Srec(9, 0, 2, {})}), 1, "count 2 is too small");
    bad("srec overlap", S, Lines({Srec(1, 0, 2, d4), Srec(1, 3, 2, "q"), Srec(9, 0, 2, {})}), 2,
        "data at 0x00000003 differs from that of line 1");
    bad("srec past 32 bits", S, Lines({Srec(3, 0xFFFFFFFE, 4, d4), Srec(7, 0, 4, {})}), 1, "past address 0xFFFFFFFF");
    bad("srec span too large", S, Lines({Srec(3, 0x08000000, 4, "a"), Srec(3, 0x08200000, 4, "b"), Srec(7, 0, 4, {})}),
        0, "data spans 2097153 bytes, from 0x08000000 to 0x08200000");
    bad("srec termination with data", S, Lines({Srec(1, 0, 2, d4), Srec(9, 0, 2, "x")}), 2, "carries data");
}

// Ties the parser to the detector: a text that parses must be detected as its own format, and a
// text that is refused must be detected as Bin. Bytes are compared as hexadecimal so that a
// failure prints readably.
void tst_ImageFormats::parse()
{
    QFETCH(ImageFormat, format);
    QFETCH(QByteArray, text);
    QFETCH(int, address);
    QFETCH(QByteArray, bytes);
    QFETCH(int, errorLine);
    QFETCH(QString, error);

    const ConversionResult result = ParseImage(format, text);
    if (errorLine < 0) {
        const auto *image = std::get_if<ConvertedImage>(&result);
        if (!image)
            QFAIL(qPrintable(std::get<FormatError>(result).describe("text")));
        QCOMPARE(image->address, quint32(address));
        QCOMPARE(image->bytes.toHex(), bytes.toHex());
        QCOMPARE(DetectImageFormat(text), format);
    } else {
        const auto *refusal = std::get_if<FormatError>(&result);
        QVERIFY2(refusal, "accepted");
        QVERIFY2(refusal->message.contains(error), qPrintable(refusal->message));
        QCOMPARE(refusal->line, qsizetype(errorLine));
        QCOMPARE(DetectImageFormat(text), ImageFormat::Bin);
    }
}

// The last byte lies at 0x081FFFFF, so the span is 0x200000 bytes, exactly the capacity. One byte
// more is refused, as the "span too large" rows show.
void tst_ImageFormats::largestSpanFits()
{
    // First and last byte of the storage apart: the whole span, filled.
    const QByteArray text =
        Lines({IhexBase(4, 0x0800), Ihex(0, 0, "a"), IhexBase(4, 0x081F), Ihex(0, 0xFFFF, "b"), IhexEnd()});
    const ConversionResult result = ParseIntelHex(text);
    const auto *image = std::get_if<ConvertedImage>(&result);
    QVERIFY(image);
    QCOMPARE(image->address, 0x08000000u);
    QCOMPARE(image->bytes.size(), qsizetype(Image::kCapacity));
    QCOMPARE(image->bytes.front(), 'a');
    QCOMPARE(image->bytes.back(), 'b');
    QCOMPARE(image->bytes.count(char(0xFF)), qsizetype(Image::kCapacity) - 2);
}

void tst_ImageFormats::detect_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<ImageFormat>("format");
    QTest::newRow("empty") << QByteArray() << ImageFormat::Bin;
    QTest::newRow("blank lines") << QByteArray("\n\r\n") << ImageFormat::Bin;
    // The literal is split because E and F are hexadecimal digits and would otherwise be read as
    // part of the \x7f escape. DetectImageFormat is expected to answer Bin here although the bytes
    // begin with the ELF magic.
    QTest::newRow("binary") << QByteArray(
        "\x7f"
        "ELF\x01\x02",
        6) << ImageFormat::Bin;
    QTest::newRow("end of file only") << QByteArray(":00000001FF\r\n") << ImageFormat::Bin;
    QTest::newRow("hex") << Lines({Ihex(0, 0, "x"), IhexEnd()}) << ImageFormat::IntelHex;
    QTest::newRow("hex after blank line") << "\r\n" + Lines({Ihex(0, 0, "x"), IhexEnd()}) << ImageFormat::IntelHex;
    QTest::newRow("hex truncated") << Lines({Ihex(0, 0, "x")}) << ImageFormat::Bin;
    QTest::newRow("srec") << Lines({Srec(1, 0, 2, "x"), Srec(9, 0, 2, {})}) << ImageFormat::SRecord;
    // A NUL alone would pass as padding, as in the next row; the 0x01 after it makes the tail
    // data, and the whole content counts as binary.
    QTest::newRow("srec then binary") << Lines({Srec(1, 0, 2, "x"), Srec(9, 0, 2, {})}) + QByteArray("\0\x01", 2)
                                      << ImageFormat::Bin;
    // What editors, terminals and transfer tools leave around a record text.
    QTest::newRow("srec then NUL padding")
        << Lines({Srec(1, 0, 2, "x"), Srec(9, 0, 2, {})}) + QByteArray(16, '\0') << ImageFormat::SRecord;
    QTest::newRow("hex with byte-order mark and 0x1A")
        << "\xEF\xBB\xBF" + Lines({Ihex(0, 0, "x"), IhexEnd()}) + "\x1A" << ImageFormat::IntelHex;
    QTest::newRow("hex after whitespace lines")
        << " \t\r\n\n\t\n" + Lines({Ihex(0, 0, "x"), IhexEnd()}, "\r\n") + " \r\n"
        << ImageFormat::IntelHex;
    // The length is given because the bytes hold NULs, at which a plain C string would end.
    QTest::newRow("only padding") << QByteArray("\0\0\x1A\n", 4) << ImageFormat::Bin;
    QTest::newRow("byte-order mark in the middle")
        << Ihex(0, 0, "x") + "\n\xEF\xBB\xBF" + IhexEnd() << ImageFormat::Bin;
    QTest::newRow("text starting with S") << QByteArray("Some notes\n") << ImageFormat::Bin;
}

void tst_ImageFormats::detect()
{
    QFETCH(QByteArray, content);
    QFETCH(ImageFormat, format);
    QCOMPARE(DetectImageFormat(content), format);
}

// The lookalike column names the format that content loaded as raw bytes appears to have, with
// Auto for none. In rows that expect an error the used, address and image columns are not checked.
// An error that starts with a number gives the line in the file.
void tst_ImageFormats::loadFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<ImageFormat>("requested");
    QTest::addColumn<ImageFormat>("used");
    QTest::addColumn<int>("address"); // -1: none
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<ImageFormat>("lookalike");
    QTest::addColumn<QString>("error"); // empty: loaded

    const QByteArray hex = Lines({IhexBase(4, 0x0800), Ihex(0, 0xC800, "123456789"), IhexEnd()});
    const QByteArray s19 = Lines({Srec(3, 0x0800C800, 4, "123456789"), Srec(7, 0, 4, {})});
    const QByteArray raw("123456789");
    const auto A = ImageFormat::Auto, B = ImageFormat::Bin, H = ImageFormat::IntelHex, S = ImageFormat::SRecord;

    QTest::newRow("bin raw") << raw << B << B << -1 << raw << A << QString();
    QTest::newRow("bin of hex warns") << hex << B << B << -1 << hex << H << QString();
    QTest::newRow("bin of srec warns") << s19 << B << B << -1 << s19 << S << QString();
    QTest::newRow("ihex") << hex << H << H << 0x0800C800 << raw << A << QString();
    QTest::newRow("srec") << s19 << S << S << 0x0800C800 << raw << A << QString();
    QTest::newRow("auto hex") << hex << A << H << 0x0800C800 << raw << A << QString();
    QTest::newRow("auto srec") << s19 << A << S << 0x0800C800 << raw << A << QString();
    QTest::newRow("auto raw") << raw << A << B << -1 << raw << A << QString();
    // A record text that does not parse is damaged, not a binary: flashing
    // its characters would have the device confirm them.
    QTest::newRow("auto refuses broken hex") << hex.chopped(3) << A << B << -1 << QByteArray() << A << "3: ";
    QTest::newRow("auto refuses srec without its end")
        << Lines({Srec(3, 0x0800C800, 4, "123456789")}) << A << B << -1 << QByteArray() << A << "no termination record";
    const QByteArray colonBinary = QByteArray(":10", 3) + QByteArray("\x00\xff\x7f", 3);
    QTest::newRow("auto binary that starts with a colon")
        << colonBinary << A << B << -1 << colonBinary << A << QString();
    // Around a record text, a byte-order mark, blank lines and padding change
    // nothing: it converts, or is refused by its line in the file.
    const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray sub("\x1A");
    QTest::newRow("auto hex with byte-order mark") << bom + hex << A << H << 0x0800C800 << raw << A << QString();
    QTest::newRow("auto hex ending in 0x1A") << hex + sub << A << H << 0x0800C800 << raw << A << QString();
    QTest::newRow("auto srec with NUL padding")
        << s19 + QByteArray(300, '\0') << A << S << 0x0800C800 << raw << A << QString();
    QTest::newRow("auto hex after blank and tab lines") << "\r\n\t\n  \n" + hex + "\t \n"
                                                        << A << H << 0x0800C800 << raw << A << QString();
    // Flips the lowest bit of the last checksum digit on the first line, which must leave a
    // hexadecimal digit so that the refusal is about the checksum and not the character.
    QByteArray badSum = hex;
    badSum[badSum.indexOf('\n') - 1] ^= 1;
    QTest::newRow("auto hex with bad checksum and 0x1A")
        << badSum + sub << A << B << -1 << QByteArray() << A << "1: checksum is";
    QTest::newRow("auto counts the lines cut off")
        << bom + "\t\n\n" + badSum + sub << A << B << -1 << QByteArray() << A << "3: checksum is";
    QTest::newRow("ihex with byte-order mark and 0x1A")
        << bom + hex + sub << H << H << 0x0800C800 << raw << A << QString();
    QTest::newRow("bin of hex with byte-order mark warns") << bom + hex << B << B << -1 << bom + hex << H << QString();
    const QByteArray sBinary = QByteArray("S1\x02\x00\xff", 5) + QByteArray(40, '\0');
    QTest::newRow("auto binary that starts with S1") << sBinary << A << B << -1 << sBinary << A << QString();
    // A file with the ELF magic is read as ELF, never flashed as it lies:
    // its headers would be written.
    const QByteArray elf = QByteArray(
                               "\x7f"
                               "ELF\x01\x01\x01",
                               7)
                         + QByteArray(60, '\0');
    QTest::newRow("auto reads ELF") << elf << A << B << -1 << QByteArray() << A << "no loadable bytes";
    QTest::newRow("bin of ELF warns") << elf << B << B << -1 << elf << ImageFormat::Elf << QString();
    QTest::newRow("ihex refuses srec") << s19 << H << B << -1 << QByteArray() << A
                                       << "1: record does not start with ':'";
    QTest::newRow("srec refuses raw") << raw << S << B << -1 << QByteArray() << A << "1: record does not start with S";
}

// Whatever the format of the file, the loaded image must match a raw load of the expected bytes in
// content, CRC and reported lines. A refused file must leave an empty image and report no lines.
void tst_ImageFormats::loadFile()
{
    QFETCH(QByteArray, content);
    QFETCH(ImageFormat, requested);
    QFETCH(ImageFormat, used);
    QFETCH(int, address);
    QFETCH(QByteArray, image);
    QFETCH(ImageFormat, lookalike);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString path = dir.filePath("image");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    // The same lines as a raw load of the bytes the image ends up with.
    Image expected;
    RecordingOutputs expectedOut;
    QBuffer buffer(&image);
    buffer.open(QIODevice::ReadOnly);
    LoadImage(expected, buffer, expectedOut);

    Image loaded;
    // A stale size that the refused rows would still show if a failed load left the image
    // untouched.
    loaded.ImageSize = 5; // a previous image, to be replaced
    RecordingOutputs out;
    const ImageFileLoad load = LoadImageFile(loaded, path, requested, out);
    QCOMPARE(load.lookalike, lookalike);
    // Fault texts read "path:3: ..." when a line is known and "path: ..." when the file as a whole
    // is at fault, so either prefix is accepted.
    if (!error.isEmpty()) {
        QVERIFY(load.error);
        QVERIFY2(load.error->describe(path).startsWith(path + ':' + error)
                     || load.error->describe(path).startsWith(path + ": " + error),
                 qPrintable(load.error->describe(path)));
        QCOMPARE(loaded.ImageSize, 0u);
        QCOMPARE(loaded.ImageCrc, quint16(0xFFFF));
        QCOMPARE(out.lines, QStringList());
        return;
    }
    QVERIFY(!load.error);
    QCOMPARE(load.format, used);
    QCOMPARE(load.address ? int(*load.address) : -1, address);
    QCOMPARE(out.lines, expectedOut.lines);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(loaded.data()), loaded.ImageSize), image);
    QCOMPARE(loaded.ImageCrc, expected.ImageCrc);
}

void tst_ImageFormats::tooLargeText()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("big.hex");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Resizing gives a file one byte over the limit without writing any content; its size alone
    // must lead to the refusal.
    QVERIFY(f.resize(kMaxImageText + 1));
    f.close();

    const auto text = ReadImageText(path);
    QVERIFY(std::holds_alternative<FormatError>(text));
    QVERIFY(std::get<FormatError>(text).message.contains("16777217 bytes is too large"));

    Image image;
    RecordingOutputs out;
    QVERIFY(LoadImageFile(image, path, ImageFormat::IntelHex, out).error);
    // Auto falls back to the raw load, which says why it holds nothing.
    const ImageFileLoad load = LoadImageFile(image, path, ImageFormat::Auto, out);
    QVERIFY(!load.error);
    // Both loads above share the same outputs, so the exact list also proves that the refused
    // Intel HEX load reported nothing.
    QCOMPARE(out.lines, (QStringList{"Файл слишком большой: 16777217 байт (не более 2097152)", "Кол-во байт = 0",
                                     "CRC = 0xFFFF"}));

    QVERIFY(std::holds_alternative<FormatError>(ReadImageText(dir.filePath("missing"))));

    // An ELF file may be larger than any record text, up to its own limit:
    // past it, refused as ELF under auto too, not loaded raw.
    const QString elf = dir.filePath("big.elf");
    QFile e(elf);
    // The four magic bytes have to be written before the file is stretched; without them auto
    // would take it for an oversized raw file, as above, and not refuse it.
    QVERIFY(e.open(QIODevice::WriteOnly)
            && e.write("\x7f"
                       "ELF")
                   == 4
            && e.resize(kMaxElfFile + 1));
    e.close();
    for (const ImageFormat format : {ImageFormat::Elf, ImageFormat::Auto}) {
        const ImageFileLoad refused = LoadImageFile(image, elf, format, out);
        QVERIFY(refused.error);
        QCOMPARE(refused.error->message, "file of 67108865 bytes is too large for an ELF file (at most 67108864)");
    }
}

// Uses srec_cat as an independent judge: each text is parsed here and read by the tool, and
// Disagreement returns an empty string when the two results match. Disagreements are collected so
// that one run shows several of them, not just the first.
void tst_ImageFormats::agreesWithSrecCat()
{
    const QString srecCat = QStandardPaths::findExecutable("srec_cat");
    if (srecCat.isEmpty())
        QSKIP("srec_cat (package srecord) is not installed");

    QTemporaryDir dir;
    const QString path = dir.filePath("in");
    // The fixed seed makes each run produce the same texts, so a reported number such as "#17.2"
    // can be found again. Adding or moving a draw in GenerateText or Mutate changes all the texts
    // after it.
    QRandomGenerator rng(20240611);
    int compared = 0, accepted = 0;
    QStringList disagreements;
    for (int i = 0; i < 120; ++i) {
        const ImageFormat format = i % 2 ? ImageFormat::SRecord : ImageFormat::IntelHex;
        const QByteArray clean = GenerateText(rng, format);
        // Each clean text is compared once as it is and twice with a single damage. Both damaged
        // texts start from the clean one, so faults do not pile up.
        for (int m = 0; m < 3; ++m) {
            const QByteArray text = m == 0 ? clean : Mutate(rng, clean);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(text);
            f.close();

            const ConversionResult ours = ParseImage(format, text);
            const Reference ref = ReadWithSrecCat(srecCat, path, format);
            ++compared;
            if (std::holds_alternative<ConvertedImage>(ours))
                ++accepted;
            const QString why = Disagreement(ours, ref);
            if (!why.isEmpty())
                disagreements << QString("%1 #%2.%3: %4\n%5")
                                     .arg(ImageFormatWord(format))
                                     .arg(i)
                                     .arg(m)
                                     .arg(why, QString::fromLatin1(text.left(400)));
        }
    }
    qInfo("%d texts compared with srec_cat, %d accepted by both", compared, accepted);
    QVERIFY2(disagreements.isEmpty(), qPrintable(disagreements.mid(0, 3).join("\n\n")));
    // The table must reach both sides of the decision, or it shows nothing.
    QVERIFY(accepted > compared / 4);
    // With 120 texts in 3 variants, 360 are compared, and between 91 and 269 of them must be
    // accepted. A change to the generator that makes nearly all texts valid or invalid fails here
    // even if both sides agree.
    QVERIFY(accepted < compared * 3 / 4);
}

void tst_ImageFormats::elfLayout_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("address");   // -1: wherever the host's linker put it
    QTest::addColumn<QByteArray>("bytes"); // empty: objcopy's layout of the file
    QTest::addColumn<bool>("warned");      // read from the segments, and said so
    QTest::addColumn<QString>("skip");

    // If a program cannot be linked, the row still exists and carries the reason in its skip
    // column, so the run shows a skipped row instead of a shorter table.
    for (const int bits : {64, 32}) {
        const Linked linked = LinkFirmware(m_dir.path(), QStringLiteral("fw%1").arg(bits), bits);
        QTest::addRow("linked ELF%d", bits)
            << ReadFile(linked.elf) << qint64(0x0800C800) << QByteArray() << false << linked.why;
        if (bits == 64)
            // Debug information makes a firmware's ELF larger than any record text.
            QTest::newRow("linked, larger than a record text")
                << ReadFile(linked.elf) + QByteArray(kMaxImageText, '\0') << qint64(0x0800C800) << QByteArray() << false
                << linked.why;
    }
    const Linked host = LinkHostProgram(m_dir.path(), QStringLiteral("host"));
    QTest::newRow("host program") << ReadFile(host.elf) << qint64(-1) << QByteArray() << false << host.why;
    const Elf32BigEndian small = SmallBigEndianFirmware();
    QTest::newRow("ELF32 big-endian") << small.build() << qint64(0x10000) << QByteArray() << false << QString();

    // Some linkers leave every physical address 0: then the sections'
    // own addresses are their load addresses.
    Elf32BigEndian flat = small;
    // Section 2 is .data, whose load address otherwise comes from its segment's physical address.
    // With those all 0, its own address has to equal the wanted load address, 0x10020.
    flat.sections[2].address = 0x10020;
    flat.segments[1].vaddr = 0x10020;
    for (Segment &p : flat.segments)
        p.paddr = 0;
    QTest::newRow("physical addresses all 0") << flat.build() << qint64(0x10000) << QByteArray() << false << QString();
    Elf32BigEndian outside = small;
    // Type 1 and flag 2 are SHT_PROGBITS and SHF_ALLOC: a section that holds bytes and is to be
    // loaded. As no segment covers it, no physical address applies to it.
    outside.sections.push_back({".extra", 1, 2, 0x10040, 0x230, QByteArray("\x5A\xA5", 2), 0});
    QTest::newRow("allocated section in no segment")
        << outside.build() << qint64(0x10000) << QByteArray() << false << QString();

    // Without section headers, the segments' file bytes: the headers too.
    Elf32BigEndian stripped = small;
    stripped.sectionHeaders = false;
    const QByteArray strippedFile = stripped.build();
    // The first segment maps file offset 0 to 0xFF00, so .text at offset 0x100 keeps its address
    // 0x10000. Its 0x118 bytes end before 0x10018, eight filler bytes lead up to 0x10020, and the
    // 12 bytes of .data from offset 0x200 follow.
    QTest::newRow("no section headers") << strippedFile << qint64(0xFF00)
                                        << strippedFile.left(0x118) + Fill(8) + strippedFile.mid(0x200, 12) << true
                                        << QString();
}

// Each accepted ELF file reads as objcopy -O binary --gap-fill 0xff lays it
// out, at its lowest load address, whether asked for or found by auto.
void tst_ImageFormats::elfLayout()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, address);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, warned);
    QFETCH(QString, skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));

    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".elf");
    QVERIFY(WriteFile(path, content));
    // An empty column asks objcopy for the expected bytes, so the row follows whatever the linker
    // on this machine produced. If objcopy cannot do it, the row is skipped, not failed.
    if (bytes.isEmpty()) {
        const auto objcopy = ObjcopyBinary(path);
        if (!objcopy)
            QSKIP("objcopy (binutils) cannot lay this file out");
        bytes = *objcopy;
    }
    for (const ImageFormat format : {ImageFormat::Elf, ImageFormat::Auto}) {
        Image image;
        RecordingOutputs out;
        const ImageFileLoad load = LoadImageFile(image, path, format, out);
        // The message is made whether or not the check fails: only from an error there.
        QVERIFY2(!load.error, qPrintable(load.error ? load.error->describe(path) : QString()));
        QCOMPARE(load.format, ImageFormat::Elf);
        QVERIFY(load.address);
        if (address >= 0)
            QCOMPARE(qint64(*load.address), address);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.data()), image.ImageSize).toHex(), bytes.toHex());
        QCOMPARE(load.warning.contains("no section headers"), warned);
        QCOMPARE(out.lines.value(0), QString("Кол-во байт = %1").arg(bytes.size()));
    }
}

void tst_ImageFormats::elfRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");

    const Linked linked = LinkFirmware(m_dir.path(), QStringLiteral("refused"));
    // Without a working linker there is no object file to read, and the row is left out; the other
    // rows are built in memory and do not depend on it.
    if (linked.why.isEmpty())
        QTest::newRow("object file") << ReadFile(linked.object)
                                     << "an object file, not a linked image (ELF type ET_REL)";

    const Elf32BigEndian small = SmallBigEndianFirmware();
    const auto row = [](const char *name, const Elf32BigEndian &f, const char *error) {
        QTest::newRow(name) << f.build() << QString::fromUtf8(error);
    };
    // Each case starts from a fresh copy of the small firmware, so a row holds its own change and
    // none from the rows before.
    Elf32BigEndian f = small;
    f.type = 4;
    row("core file", f, "an object file, not a linked image (ELF type ET_CORE)");
    f = small;
    // Type 8 is SHT_NOBITS, which takes up memory but has no bytes in the file. It may stay
    // allocated, since it offers nothing to load.
    for (Section &s : f.sections)
        if (s.type != 8)
            s.flags = 0;
    row("nothing allocated", f, "no loadable bytes: no allocated section holds any");
    f = small;
    f.sections = {small.sections[3]};
    // The ELF32 header takes 52 bytes and each of the two program headers 32, so the first segment
    // covers 116 bytes of headers. They must not count as image data.
    f.segments[0].filesz = 52 + 2 * 32; // the headers only
    f.segments[1].filesz = 0;
    row("zero-initialised only", f, "no loadable bytes: no allocated section holds any");
    f = small;
    f.sectionHeaders = false;
    f.segments.clear();
    row("no sections, no segments", f, "no loadable bytes: no section headers");
    f = small;
    // Address and file offset move together, so the file stays consistent and the overlap is the
    // one fault: .text ends at 0x1000F, and .rodata now starts four bytes before that end.
    f.sections[1].address = 0x1000C;
    f.sections[1].offset = 0x10C;
    row("overlapping sections", f,
        "section .text (0x00010000 to 0x0001000F) and section .rodata (0x0001000C to 0x00010013) overlap");
    f = small;
    f.sections[2].size = 0x10000;
    row("section past the file's end", f, "section .data (65536 bytes at file offset 512) runs past the file's end");
    f = small;
    f.segments[1].filesz = 0x100000;
    row("segment past the file's end", f, "segment 1 (1048576 bytes at file offset 512) runs past the file's end");
    f = small;
    // Moves .data up by 2 MiB, so the image would run from 0x10000 to 0x21002B: 0x20002C bytes, 44
    // over the limit.
    f.segments[1].paddr = 0x10020 + 0x200000;
    row("span over 2 MiB", f,
        "data spans 2097196 bytes, from section .text (0x00010000 to 0x0001000F) to section "
        ".data (0x00210020 to 0x0021002B) (at most 2097152)");
    f = small;
    // The 12 bytes of .data would need addresses up to 0x100000003; only eight of them fit below
    // 2^32.
    f.segments[1].paddr = 0xFFFFFFF8;
    row("past 2^32", f, "section .data at load address 0xFFFFFFF8 runs past address 0xFFFFFFFF");
    f = small;
    // In ELF a section count of 0 beside existing section headers means that the real count is too
    // large for the 16-bit field, whose ordinary values end at 65279.
    f.shnum = 0;
    row("extended section count", f, "more than 65279 section headers");
    f = small;
    f.phnum = 3000;
    row("too many program headers", f, "3000 program headers, more than a linked image has (at most 2048)");
    // 100 bytes hold the 52-byte ELF header but cut into the 64 bytes of program headers behind
    // it, and the refusal names the first of them.
    QTest::newRow("cut short") << small.build().left(100) << "program header 0: invalid data";
    // The magic is right, so auto takes the file for ELF too, but the class byte after it is 7,
    // where ELF knows 1 for 32-bit and 2 for 64-bit.
    QTest::newRow("not ELF") << QByteArray(
                                    "\x7f"
                                    "ELF\x07\x01\x01\0",
                                    8)
                                    + QByteArray(60, '\0')
                             << "not a valid ELF file";
}

// Every refusal names the file and what in it is at fault, and loads nothing,
// under auto as under elf.
void tst_ImageFormats::elfRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);

    const QString path = m_dir.filePath("refused.elf");
    QVERIFY(WriteFile(path, content));
    for (const ImageFormat format : {ImageFormat::Elf, ImageFormat::Auto}) {
        Image image;
        image.ImageSize = 5; // a previous image, to be replaced
        RecordingOutputs out;
        const ImageFileLoad load = LoadImageFile(image, path, format, out);
        QVERIFY2(load.error, "accepted");
        const QString said = load.error->describe(path);
        // ELF faults have no line number, so the message follows the path directly. The table
        // gives the start of the message, not the whole of it.
        QVERIFY2(said.startsWith(path + ": " + error), qPrintable(said));
        QCOMPARE(image.ImageSize, 0u);
        QCOMPARE(out.lines, QStringList());
    }
}

QTEST_GUILESS_MAIN(tst_ImageFormats)
#include "tst_imageformats.moc"
