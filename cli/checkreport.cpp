/*
 * Turns the facts of a planned run into two forms: text lines for a person and a JSON object for a
 * script. Both forms take the CRC text, the last address and the bank count from the same helpers,
 * so they agree on them. Nothing is written here: the caller fills in the facts first and prints
 * what comes back.
 */
#include "checkreport.h"

#include "numberformat.h"
#include "printable.h"
#include "protocol.h"

#include <QJsonArray>

namespace quillmar {

namespace {

QString Hex(quint32 value, int digits = 8)
{
    // Only the digits are raised to capitals, so the 0x stays in lower case: 800c800 is padded to
    // 0800c800 and shown as 0x0800C800.
    return QStringLiteral("0x") + QString::number(value, 16).rightJustified(digits, u'0').toUpper();
}

QString CrcText(quint16 crc)
{
    return QString::number(crc, 16).rightJustified(4, u'0').toUpper();
}

// The last byte's address; an image is never empty here, and never runs
// past 2^32 (the plan refuses that).
quint32 LastAddress(const CheckFacts &facts)
{
    return facts.start + facts.bytes - 1;
}

} // namespace

quint32 BankCount(quint32 bytes)
{
    // Rounds up, so a partly filled last bank counts: one full bank gives 1, one byte more gives
    // 2, and 0 bytes give 0.
    return (bytes + BankSize - 1) / BankSize;
}

QStringList CheckLines(const CheckFacts &facts)
{
    QStringList lines{
        QStringLiteral("image: %1").arg(Printable(facts.path)),
        QStringLiteral("format: %1").arg(ImageFormatWord(facts.format)),
        QStringLiteral("address: %1-%2").arg(Hex(facts.start), Hex(LastAddress(facts))),
        QStringLiteral("bytes: %1").arg(facts.bytes),
        QStringLiteral("CRC-16: %1").arg(CrcText(facts.crc)),
        QStringLiteral("SHA-256: %1%2").arg(facts.sha256, facts.pinned ? QStringLiteral(" (pinned)") : QString()),
        QStringLiteral("banks: %1").arg(BankCount(facts.bytes)),
    };
    if (facts.numbers)
        lines << QStringLiteral("numbers: %1 at %2 from pool %3")
                     .arg(NumberFormatWord(facts.numbers->format), Hex(facts.numbers->at), Printable(facts.pool));
    if (facts.slotList.isEmpty())
        lines << QStringLiteral("adapters: none present");
    for (const SlotPresence &s : facts.slotList) {
        // A slot whose name is its port is just "present"; the port is added only where it tells
        // something new.
        QString where = !s.present       ? QStringLiteral("absent")
                      : s.port == s.name ? QStringLiteral("present")
                                         : QStringLiteral("present on %1").arg(Printable(s.port));
        if (!s.serial.isEmpty())
            where += QStringLiteral(", serial %1").arg(Printable(s.serial));
        lines << QStringLiteral("%1 %2: %3")
                     .arg(facts.profile ? QStringLiteral("slot") : QStringLiteral("adapter"), Printable(s.name), where);
    }
    return lines;
}

// Texts go in as they are, without Printable, because JSON escapes control characters itself.
QJsonObject CheckFields(const CheckFacts &facts)
{
    QJsonArray slotList;
    for (const SlotPresence &s : facts.slotList)
        slotList.append(QJsonObject{{QStringLiteral("slot"), s.name},
                                    {QStringLiteral("present"), s.present},
                                    {QStringLiteral("port"), s.port},
                                    {QStringLiteral("serial"), s.serial}});
    // The unsigned 32-bit values pass through qint64, since an address from 0x80000000 up does not
    // fit an int.
    QJsonObject fields{{QStringLiteral("image"), facts.path},
                       {QStringLiteral("format"), ImageFormatWord(facts.format)},
                       {QStringLiteral("address"), qint64(facts.start)},
                       {QStringLiteral("last_address"), qint64(LastAddress(facts))},
                       {QStringLiteral("bytes"), qint64(facts.bytes)},
                       {QStringLiteral("crc"), CrcText(facts.crc)},
                       {QStringLiteral("sha256"), facts.sha256},
                       {QStringLiteral("pinned"), facts.pinned},
                       {QStringLiteral("banks"), qint64(BankCount(facts.bytes))},
                       {QStringLiteral("slots"), slotList}};
    // With no number place these three keys are left out, not set to null.
    if (facts.numbers) {
        fields.insert(QStringLiteral("number_at"), qint64(facts.numbers->at));
        fields.insert(QStringLiteral("number_format"), NumberFormatWord(facts.numbers->format));
        fields.insert(QStringLiteral("number_pool"), facts.pool);
    }
    return fields;
}

} // namespace quillmar
