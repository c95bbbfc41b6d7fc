#include "loglines.h"

#include <QCoreApplication>
#include <QMap>
#include <QRegularExpression>

namespace quillmar {

namespace {

struct LogRow
{
    LogCode code;
    const char *word;
    const char *source;
};

// One row per line: its code for scripts and its documented text, which is
// also the key its translations are found by.
constexpr LogRow kLines[] = {
    {LogCode::ImageLoaded, "image_loaded", QT_TRANSLATE_NOOP("Log", "Кол-во байт = %1")},
    {LogCode::ImageCrc, "image_crc", QT_TRANSLATE_NOOP("Log", "CRC = 0x%1")},
    {LogCode::ImageTooLarge, "image_too_large",
     QT_TRANSLATE_NOOP("Log", "Файл слишком большой: %1 байт (не более %2)")},
    {LogCode::RecordTextAsBytes, "record_text_as_bytes",
     QT_TRANSLATE_NOOP("Log", "Внимание: файл является текстом %1, в контроллер будут записаны его байты как есть")},
    {LogCode::ElfAsBytes, "elf_as_bytes",
     QT_TRANSLATE_NOOP("Log", "Внимание: файл является образом ELF, в контроллер будут записаны его байты как есть")},
    {LogCode::PortOpened, "port_opened", QT_TRANSLATE_NOOP("Log", "Порт %1 открыт")},
    {LogCode::PortClosed, "port_closed", QT_TRANSLATE_NOOP("Log", "Порт закрыт")},
    {LogCode::BootEntered, "boot_entered", QT_TRANSLATE_NOOP("Log", "Перешли в бут")},
    {LogCode::ParamsSent, "params_sent", QT_TRANSLATE_NOOP("Log", "Передача параметров: Ок")},
    {LogCode::FlashErased, "flash_erased", QT_TRANSLATE_NOOP("Log", "Память очищена")},
    {LogCode::Writing, "writing", QT_TRANSLATE_NOOP("Log", "Идет запись")},
    {LogCode::BankCommitted, "bank_committed", QT_TRANSLATE_NOOP("Log", "Сектор %1  Адрес 0x%2")},
    {LogCode::BankNotSent, "bank_not_sent", QT_TRANSLATE_NOOP("Log", "Параметры для банка не переданы")},
    {LogCode::NoReply, "no_reply", QT_TRANSLATE_NOOP("Log", "Нет ответа на запрос")},
    {LogCode::CrcOk, "crc_ok", QT_TRANSLATE_NOOP("Log", "CRC сошлось")},
    {LogCode::Flashed, "flashed", QT_TRANSLATE_NOOP("Log", "контроллер прошит")},
    {LogCode::NoAdapter, "no_adapter", QT_TRANSLATE_NOOP("Log", "Zerlo не подключен")},
    {LogCode::PortUnavailable, "port_unavailable", QT_TRANSLATE_NOOP("Log", "Состояние: Порт занят или не существует")},
    {LogCode::BootTimeout, "boot_timeout", QT_TRANSLATE_NOOP("Log", "Превышено время ожидания 0")},
    {LogCode::ParamsNotAnswered, "params_not_answered", QT_TRANSLATE_NOOP("Log", "Ошибка передачи параметров")},
    {LogCode::EraseTimeout, "erase_timeout", QT_TRANSLATE_NOOP("Log", "Превышено время ожидания 1")},
    {LogCode::Slot0Busy, "slot0_busy", QT_TRANSLATE_NOOP("Log", "Превышено время ожидания 2")},
    {LogCode::Slot1Busy, "slot1_busy", QT_TRANSLATE_NOOP("Log", "Превышено время ожидания 3")},
    {LogCode::Slot0BusyAtEnd, "slot0_busy_at_end", QT_TRANSLATE_NOOP("Log", "Превышено время ожидания 4")},
    {LogCode::Slot1BusyAtEnd, "slot1_busy_at_end", QT_TRANSLATE_NOOP("Log", "Превышено время ожидания 5")},
    {LogCode::CrcNotAnswered, "crc_not_answered", QT_TRANSLATE_NOOP("Log", "CRC не ответил")},
    {LogCode::VerdictTimeout, "verdict_timeout", QT_TRANSLATE_NOOP("Log", "Превышено время ожидания 6")},
    {LogCode::CrcFailed, "crc_failed", QT_TRANSLATE_NOOP("Log", "CRC неверный")},
    {LogCode::BoardNumbered, "board_numbered",
     QT_TRANSLATE_NOOP("Log", "Серийный номер %1 по адресу 0x%2, CRC образа платы = 0x%3")},
    {LogCode::Checked, "checked", QT_TRANSLATE_NOOP("Log", "Проверка пройдена, в контроллер ничего не записано")},
    {LogCode::BoardReplaced, "board_replaced", QT_TRANSLATE_NOOP("Log", "Плата заменена или перезапущена")},
    {LogCode::NumbersUnavailable, "numbers_unavailable", QT_TRANSLATE_NOOP("Log", "Серийные номера недоступны")},
};

const LogRow &Row(LogCode code)
{
    for (const LogRow &r : kLines) {
        if (r.code == code)
            return r;
    }
    Q_UNREACHABLE();
}

QString Translated(LogCode code)
{
    return QCoreApplication::translate(kLogContext, Row(code).source);
}

LogMessage Message(LogCode code, QString text, QList<LogField> fields = {})
{
    return {.code = LogCodeWord(code), .text = std::move(text), .fields = std::move(fields)};
}

QString UpperHex(quint32 value, int width = 0)
{
    return QString::number(value, 16).rightJustified(width, u'0').toUpper();
}

} // namespace

LogMessage LogOf(LogCode code)
{
    return Message(code, Translated(code));
}

LogMessage ImageLoadedLine(quint32 bytes)
{
    return Message(LogCode::ImageLoaded, Translated(LogCode::ImageLoaded).arg(bytes),
                   {{QLatin1StringView("bytes"), qint64(bytes)}});
}

LogMessage ImageCrcLine(quint16 crc)
{
    return Message(LogCode::ImageCrc, Translated(LogCode::ImageCrc).arg(UpperHex(crc, 4)),
                   {{QLatin1StringView("crc"), int(crc)}});
}

LogMessage ImageTooLargeLine(qint64 size, quint32 capacity)
{
    // A stream's length is unknown: the line says "more than" the capacity.
    const QString length =
        size > qint64(capacity) ? QString::number(size) : QCoreApplication::translate("Log", "более %1").arg(capacity);
    QList<LogField> fields{{QLatin1StringView("limit"), qint64(capacity)}};
    if (size > qint64(capacity))
        fields.prepend({QLatin1StringView("bytes"), size});
    return Message(LogCode::ImageTooLarge, Translated(LogCode::ImageTooLarge).arg(length).arg(capacity),
                   std::move(fields));
}

LogMessage RecordTextAsBytesLine(const QString &formatName)
{
    return Message(LogCode::RecordTextAsBytes, Translated(LogCode::RecordTextAsBytes).arg(formatName),
                   {{QLatin1StringView("format"), formatName}});
}

LogMessage PortOpenedLine(const QString &portName)
{
    return Message(LogCode::PortOpened, Translated(LogCode::PortOpened).arg(portName),
                   {{QLatin1StringView("port"), portName}});
}

LogMessage BoardNumberedLine(quint64 number, quint32 address, quint16 crc)
{
    return Message(LogCode::BoardNumbered,
                   Translated(LogCode::BoardNumbered).arg(number).arg(UpperHex(address)).arg(UpperHex(crc, 4)),
                   // Past 2^53 a JSON number would lose digits.
                   {{QLatin1StringView("number"),
                     number <= (quint64(1) << 53) ? QVariant(qint64(number)) : QVariant(QString::number(number))},
                    {QLatin1StringView("address"), qint64(address)},
                    {QLatin1StringView("crc"), int(crc)}});
}

LogMessage BankCommittedLine(qint32 sectorNumber, quint32 bankAddress)
{
    return Message(LogCode::BankCommitted,
                   Translated(LogCode::BankCommitted).arg(sectorNumber).arg(UpperHex(bankAddress)),
                   {{QLatin1StringView("bank"), sectorNumber}, {QLatin1StringView("address"), qint64(bankAddress)}});
}

QLatin1StringView LogCodeWord(LogCode code)
{
    return QLatin1StringView(Row(code).word);
}

const char *LogSource(LogCode code)
{
    return Row(code).source;
}

std::optional<LogCode> LogCodeOfWord(QStringView word)
{
    for (const LogRow &r : kLines) {
        if (word == QLatin1StringView(r.word))
            return r.code;
    }
    return std::nullopt;
}

QList<LogCode> AllLogCodes()
{
    QList<LogCode> all;
    for (const LogRow &r : kLines)
        all << r.code;
    return all;
}

namespace {

const QRegularExpression &Placeholders()
{
    static const QRegularExpression placeholder(QStringLiteral("%(\\d+)"));
    return placeholder;
}

// The values a text of this template shows, by their placeholder's number;
// none when the text does not read as the template.
std::optional<QMap<int, QString>> ValuesIn(const QString &text, const QString &pattern)
{
    QString expression = QStringLiteral("^");
    QList<int> numbers;
    qsizetype from = 0;
    for (auto it = Placeholders().globalMatch(pattern); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        expression += QRegularExpression::escape(pattern.mid(from, m.capturedStart() - from)) + QStringLiteral("(.*?)");
        numbers << m.captured(1).toInt();
        from = m.capturedEnd();
    }
    expression += QRegularExpression::escape(pattern.mid(from)) + QStringLiteral("$");
    const QRegularExpressionMatch m = QRegularExpression(expression).match(text);
    if (!m.hasMatch())
        return std::nullopt;
    QMap<int, QString> values;
    for (int i = 0; i < numbers.size(); ++i)
        values.insert(numbers[i], m.captured(i + 1));
    return values;
}

} // namespace

QString RetoldLogLine(LogCode code, const QString &written, const QStringList &writtenIn)
{
    for (const QString &pattern : writtenIn) {
        const auto values = ValuesIn(written, pattern);
        if (!values)
            continue;
        // In one pass, by number: a value is never read for a placeholder, and
        // a language may put them in its own order.
        const QString spoken = Translated(code);
        QString told;
        qsizetype from = 0;
        for (auto it = Placeholders().globalMatch(spoken); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            told += spoken.mid(from, m.capturedStart() - from) + values->value(m.captured(1).toInt());
            from = m.capturedEnd();
        }
        return told + spoken.mid(from);
    }
    return written;
}

} // namespace quillmar
