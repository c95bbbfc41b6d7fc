/*
 * Qt Test cases for a typed start address: parsing it to 32 bits, wording its refusal, formatting
 * it back, and checking that an image placed there stays within 32-bit addresses. The table-driven
 * cases pair a _data slot, which fills columns and rows, with the slot of the same name, which
 * runs once per row and fetches its values by column name. The accepted and refused tables feed
 * the same parser, so moving a spelling between them changes what the parser must do. No state
 * passes from one test to another.
 */
#include "messages.h"
#include "protocol.h"
#include "startaddress.h"

#include <QTest>

using namespace quillmar;

class tst_StartAddress : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void refusalMessage();
    void formatting();
    void addressRange_data();
    void addressRange();
};

void tst_StartAddress::accepted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("address");
    const quint32 def = kDefaultStartAddress;
    // These all spell 0x0800C800, which is 134268928 in decimal. Each spelling makes two rows, one
    // bare and one with three leading spaces; trailing spaces are in the refused table.
    for (const char *t : {"0x800C800", "0x0800c800", "$800C800", "X800C800", "x800c800", "0X800C800", "134268928"}) {
        QTest::newRow(t) << QString(t) << def;
        QTest::addRow("   %s", t) << QStringLiteral("   ") + t << def;
    }
    // This is 3000000000, which the refused table holds in decimal: hex may use all 32 bits,
    // decimal must fit a signed 32-bit integer.
    QTest::newRow("all 32 bits in hex") << "0xB2D05E00" << 0xB2D05E00u;
    QTest::newRow("largest hex") << "0xFFFFFFFF" << 0xFFFFFFFFu;
    QTest::newRow("leading zeros in hex") << "0x000000000000800C800" << def;
    QTest::newRow("leading zeros in decimal") << "000134268928" << def;
    // A negative decimal keeps its two's complement bits, so -1 becomes 0xFFFFFFFF.
    QTest::newRow("-1") << "-1" << 0xFFFFFFFFu;
    QTest::newRow("smallest decimal") << "-2147483648" << 0x80000000u;
    QTest::newRow("largest decimal") << "2147483647" << 0x7FFFFFFFu;
    QTest::newRow("+5") << "+5" << 5u;
    QTest::newRow("-0") << "-0" << 0u;
    QTest::newRow("0") << "0" << 0u;
}

void tst_StartAddress::accepted()
{
    QFETCH(QString, text);
    QFETCH(quint32, address);
    const auto parsed = ParseStartAddress(text);
    QVERIFY(parsed);
    QCOMPARE(*parsed, address);
}

void tst_StartAddress::refused_data()
{
    QTest::addColumn<QString>("text");
    // Without a prefix "800C800" is read as decimal, where C is no digit. "2147483648" and
    // "-2147483649" are each one step outside the signed range, and "0x100000000" needs a 33rd
    // bit.
    for (const char *t :
         {"",           " ",           "800C800",     "-0x10", "+0x10", "0x10 ", "3000000000",
          "2147483648", "-2147483649", "0x100000000", "$",     "0x",    "x",     "+",
          "-",          "\t0x10",      "0x-10",       "0x 10", "$$10",  "0xG",   "99999999999999999999999",
          "1e3",        "0b101",       "12 34"})
        QTest::newRow(qPrintable(QStringLiteral("'%1'").arg(t))) << QString(t);
    // Unicode counts these characters as digits or space, but the parser must take ASCII ones
    // only.
    QTest::newRow("Arabic-Indic digit") << QString(QChar(0x0661));
    QTest::newRow("non-breaking space") << QString(QChar(0x00A0)) + "1";
    QTest::newRow("fullwidth digit") << QString(QChar(0xFF11));
}

void tst_StartAddress::refused()
{
    QFETCH(QString, text);
    QVERIFY(!ParseStartAddress(text));
}

void tst_StartAddress::refusalMessage()
{
    QCOMPARE(WithFullStop(StartAddressRefusal("800C800")), QString("'800C800' is not a valid integer value."));
    QCOMPARE(WithFullStop(StartAddressRefusal("")), QString("'' is not a valid integer value."));
    // The error box's full stop: only after a character that sorts above ".".
    QCOMPARE(WithFullStop("Done."), QString("Done."));
    // The space (0x20) and the quote (0x27) sort below "." (0x2E), so nothing is added; "/" (0x2F)
    // is the first character above it.
    QCOMPARE(WithFullStop("Trailing space "), QString("Trailing space "));
    QCOMPARE(WithFullStop("'quoted'"), QString("'quoted'"));
    QCOMPARE(WithFullStop("Файл"), QString("Файл."));
    QCOMPARE(WithFullStop("x/"), QString("x/."));
    QCOMPARE(WithFullStop(""), QString());
}

void tst_StartAddress::formatting()
{
    QCOMPARE(FormatStartAddress(0x0800C800), QString("0x800C800"));
    QCOMPARE(FormatStartAddress(0), QString("0x0"));
    QCOMPARE(*ParseStartAddress(FormatStartAddress(0xFFFFFFFF)), 0xFFFFFFFFu);
}

void tst_StartAddress::addressRange_data()
{
    // An image that ends exactly at 2^32 on a bank boundary is followed by an
    // empty bank there, which no 32-bit address can name.
    QTest::addColumn<quint32>("address");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("default") << kDefaultStartAddress << 45000u << QString();
    // 0xFFFFF000 + 4096 is exactly 2^32, but 4096 bytes do not fill a bank of 20480, so no empty
    // bank follows.
    QTest::newRow("last byte at the top") << 0xFFFFF000u << 4096u << QString();
    // The image ends at 0xFFFF6000 + 0x5000 = 0xFFFFB000, an address the empty bank can still
    // have.
    QTest::newRow("empty bank just below the top") << 0xFFFF6000u << BankSize << QString();
    QTest::newRow("one bank ending at the top")
        << 0xFFFFB000u << BankSize
        << "An image of 20480 bytes at 0xFFFFB000 ends on a bank boundary at the end of the 32-bit address space: "
           "the empty bank that follows it would lie at 0x100000000";
    QTest::newRow("empty image at the top") << 0xFFFFFFFFu << 0u << QString();
    QTest::newRow("past the end")
        << 0xFFFFF000u << 30000u
        << "An image of 30000 bytes at 0xFFFFF000 runs past the end of the 32-bit address space (0xFFFFFFFF)";
}

void tst_StartAddress::addressRange()
{
    QFETCH(quint32, address);
    QFETCH(quint32, size);
    QFETCH(QString, refusal);
    QCOMPARE(AddressRangeRefusal(address, size), refusal);
    // The yes-or-no check must agree with the worded one: it fits exactly when there is no refusal
    // text.
    QCOMPARE(FitsAddressSpace(address, size), refusal.isEmpty());
}

QTEST_GUILESS_MAIN(tst_StartAddress)
#include "tst_startaddress.moc"
