/*
 * Maps each summary grouping key to the fields it adds to a row, with the functions that fill a
 * field from a database value and give it back as text or JSON. A grouping typed as
 * comma-separated words is parsed into an ordered list of keys, and that list is expanded into
 * field pointers. Those pointers then drive the handling of a row, including the string that
 * identifies it. All of it reads the same constant tables, so a new key or field is added there.
 */
#include "summarykeys.h"

#include <QStringList>

#include <array>

namespace quillmar {

namespace {

// The member is a template argument, not a parameter, so the lambdas capture nothing and the
// tables can be built at compile time.
template <QString SummaryRow::*member>
constexpr SummaryField TextField(const char *name, const char *header, const char *column)
{
    return {name,
            header,
            column,
            [](SummaryRow &row, const QVariant &value) { row.*member = value.toString(); },
            [](const SummaryRow &row) { return row.*member; },
            [](const SummaryRow &row) { return QJsonValue(row.*member); }};
}

constexpr std::array kDayFields = {TextField<&SummaryRow::day>("day", "DAY", nullptr)};
constexpr std::array kStationFields = {TextField<&SummaryRow::station>("station", "STATION", "station")};
constexpr std::array kSlotFields = {TextField<&SummaryRow::slot>("slot", "SLOT", "slot")};
constexpr std::array kOperatorFields = {TextField<&SummaryRow::operatorName>("operator", "OPERATOR", "operator")};
// An image is its bytes at its start address; its latest path and its CRC
// (as the device's documents write it; JSON keeps it a number) are shown.
constexpr std::array kImageFields = {
    SummaryField{"image_path", "IMAGE", "image_path",
                 [](SummaryRow &row, const QVariant &value) { row.imagePath = value.toString(); },
                 [](const SummaryRow &row) { return row.imagePath; },
                 [](const SummaryRow &row) { return QJsonValue(row.imagePath); }, false},
    TextField<&SummaryRow::imageSha256>("image_sha256", "SHA-256", "image_sha256"),
    SummaryField{"start_address", "ADDRESS", "start_address",
                 [](SummaryRow &row, const QVariant &value) { row.startAddress = quint32(value.toLongLong()); },
                 [](const SummaryRow &row) {
                     // toUpper() also raises the prefix, so it is put back: 0x0800abcd becomes
                     // 0X0800ABCD, then 0x0800ABCD.
                     return QStringLiteral("0x%1")
                         .arg(row.startAddress, 8, 16, QLatin1Char('0'))
                         .toUpper()
                         .replace(QStringLiteral("0X"), QStringLiteral("0x"));
                 },
                 [](const SummaryRow &row) { return QJsonValue(qint64(row.startAddress)); }},
    SummaryField{
        "image_crc", "CRC", "image_crc",
        [](SummaryRow &row, const QVariant &value) { row.imageCrc = quint16(value.toUInt()); },
        [](const SummaryRow &row) { return QStringLiteral("%1").arg(row.imageCrc, 4, 16, QLatin1Char('0')).toUpper(); },
        [](const SummaryRow &row) { return QJsonValue(int(row.imageCrc)); }, false},
};

// The order here is also the order in which SummaryGroupingWords() lists the words.
constexpr std::array<SummaryKeyRow, 5> kKeys = {{
    {SummaryKey::Day, "day", kDayFields},
    {SummaryKey::Station, "station", kStationFields},
    {SummaryKey::Slot, "slot", kSlotFields},
    {SummaryKey::Operator, "operator", kOperatorFields},
    {SummaryKey::Image, "image", kImageFields},
}};

} // namespace

std::span<const SummaryKeyRow> SummaryKeyRows()
{
    return kKeys;
}

// Every key needs a row in kKeys: a key without one reaches Q_UNREACHABLE(), which is undefined
// behaviour.
const SummaryKeyRow &SummaryKeyRowOf(SummaryKey key)
{
    for (const SummaryKeyRow &row : kKeys) {
        if (row.key == key)
            return row;
    }
    Q_UNREACHABLE();
}

// Fields follow the order of the keys in `by`. The pointers lead into the constant tables, so they
// stay valid and must not be deleted.
QList<const SummaryField *> SummaryFieldsOf(const SummaryGrouping &by)
{
    QList<const SummaryField *> fields;
    for (const SummaryKey key : by) {
        for (const SummaryField &field : SummaryKeyRowOf(key).fields)
            fields << &field;
    }
    return fields;
}

std::optional<SummaryGrouping> ParseSummaryGrouping(const QString &text)
{
    SummaryGrouping by;
    // Empty text splits into one empty word, which matches no row, so it is refused, as is
    // "day,,slot". Spaces around a word are dropped, but case counts.
    for (const QString &word : text.split(u',')) {
        const SummaryKeyRow *found = nullptr;
        for (const SummaryKeyRow &row : kKeys) {
            if (word.trimmed() == QLatin1String(row.word))
                found = &row;
        }
        // A repeated key would put its fields in the row twice.
        if (!found || by.contains(found->key))
            return std::nullopt;
        by << found->key;
    }
    return by;
}

QString SummaryGroupingWords()
{
    QStringList words;
    for (const SummaryKeyRow &row : kKeys)
        words << QString::fromLatin1(row.word);
    // Gives "day, station, slot, operator or image".
    const QString last = words.takeLast();
    return words.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

QString SummaryRowKey(const SummaryRow &row, const QList<const SummaryField *> &fields)
{
    QStringList values;
    for (const SummaryField *field : fields)
        values << field->text(row);
    // The separator keeps neighbouring values apart: "ab","c" and "a","bc" would otherwise give
    // the same key. Keys compare only when built from the same field list.
    return values.join(QChar(0x1f));
}

} // namespace quillmar
