/*
 * Turns a station's settings from JSON into a StationProfile and back. The optional settings that
 * fit in one text or number are rows of one constant table, and both reading and writing walk it,
 * so the two directions cannot drift apart for those. Loading runs in a fixed order: a bounded
 * read of the file, the JSON parser, a second walk over the raw bytes for repeated keys, a check
 * for unknown keys, the settings themselves, then the rules that tie settings together. The first
 * failure ends the parse and comes back as a message in place of the profile. Saving rebuilds the
 * JSON object and replaces the file in one step.
 */
#include "stationprofile.h"

#include "flashrecord.h"
#include "discovery.h"
#include "portpath.h"
#include "printable.h"
#include "resulthook.h"
#include "startaddress.h"
#include "stationsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmar {

namespace {

// A profile is a few lines; more is not one (and /dev/zero never ends).
constexpr qint64 kMaxProfileBytes = qint64(1) << 20;

// Serves ParseSlot twice: as the list of keys a slot may hold and as the order in which their
// mistakes are reported. ParseSlot stores whatever is neither "port" nor "serial" as the label, so
// a key added here needs its own branch there.
const QStringList kSlotKeys{QStringLiteral("port"), QStringLiteral("serial"), QStringLiteral("label")};

QString Bad(const QString &field, const QString &why)
{
    // The two-argument arg() fills both places in one pass, so a key from the file that itself
    // contains "%2" is not filled in again. Only the field goes through Printable here; a caller
    // that puts text from the file into why has to do that itself, as Shown does.
    return QStringLiteral("profile field \"%1\" %2").arg(Printable(field), why);
}

// A JSON value as the profile's text shows it, for messages.
QString Shown(const QJsonValue &value)
{
    if (value.isString())
        return QStringLiteral("\"%1\"").arg(Printable(value.toString()));
    if (value.isDouble())
        return QString::number(value.toDouble());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isNull())
        return QStringLiteral("null");
    // A list or an object is named by its kind instead of being printed in full. An undefined
    // value would end here too and read as "an object", so the parsing code tests for an absent
    // key before it asks for this text.
    return value.isArray() ? QStringLiteral("a list") : QStringLiteral("an object");
}

// An unknown key is a typing mistake the station would otherwise ignore.
QString UnknownKey(const QJsonObject &object, const std::function<bool(const QString &)> &known, const QString &prefix)
{
    // QJsonObject iterates in key order, not in the order of the text: with both "zeta" and
    // "alpha" unknown, "alpha" is the one reported. An empty result means every key passed known.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known(it.key()))
            return Bad(prefix + it.key(), QStringLiteral("is not a setting of the station"));
    }
    return {};
}

QString AddressText(quint32 address)
{
    // Padded with zeros to eight digits, so 0x800C800 comes out as "0x0800C800". The prefix stays
    // outside toUpper(), which would otherwise turn its x into X.
    return QStringLiteral("0x") + QStringLiteral("%1").arg(address, 8, 16, QChar(u'0')).toUpper();
}

// A row of a setting the profile may leave out: its text read by parse and
// written by show.
template <typename T, typename Parse, typename Show>
ProfileField Field(const char *key, const char *option, std::optional<T> StationProfile::*member, bool number,
                   const QString &takes, Parse parse, Show show)
{
    // The closures hold copies of the member pointer, parse and show, so a row does not depend on
    // the call that made it. What show writes, parse must read back to the same value, or a
    // profile would change by being saved and loaded.
    return ProfileField{
        .key = QString::fromLatin1(key),
        .option = QString::fromLatin1(option),
        .number = number,
        .takes = takes,
        .text = [member, show](const StationProfile &p) -> std::optional<QString> {
            if (!(p.*member))
                return std::nullopt;
            return show(*(p.*member));
        },
        .assign =
            [member, parse](StationProfile &p, const QString &text) {
                // Parsed in full before the member is touched: a text that is refused leaves the
                // value the profile had.
                std::optional<T> value = parse(text);
                if (!value)
                    return false;
                p.*member = std::move(value);
                return true;
            },
        .clear = [member](StationProfile &p) { (p.*member).reset(); },
    };
}

// A setting named by one of its words ("fixed", "reply").
template <typename T, typename Parse, typename Word>
ProfileField WordField(const char *key, const char *option, std::optional<T> StationProfile::*member,
                       const QString &takes, Parse parse, Word word)
{
    // The row is marked as not a number, so ProfileField::read accepts the word only as a JSON
    // text and hands it to parse unchanged.
    return Field(
        key, option, member, false, takes, [parse](const QString &text) { return parse(text); },
        [word](const T &value) { return word(value); });
}

// An address, as a text in any form the start address takes ("0x0800C800").
ProfileField AddressField(const char *key, const char *option, std::optional<quint32> StationProfile::*member,
                          const char *example)
{
    return Field(
        key, option, member, false, QStringLiteral("an address as a text such as \"%1\"").arg(QLatin1String(example)),
        [](const QString &text) { return ParseStartAddress(text); }, AddressText);
}

// A whole number from low to high; takes names it ("milliseconds").
ProfileField WholeField(const char *key, const char *option, std::optional<int> StationProfile::*member,
                        const char *what, int low, int high)
{
    return Field(
        key, option, member, true, QStringLiteral("%1 from %2 to %3").arg(QLatin1String(what)).arg(low).arg(high),
        [low, high](const QString &text) -> std::optional<int> {
            bool ok = false;
            const int n = text.toInt(&ok);
            // Both ends belong to the range. toInt clears ok for a text that is no number as well
            // as for one too large for an int, so neither can slip through as 0: with low 0, "abc"
            // is refused although n is 0.
            return ok && n >= low && n <= high ? std::optional(n) : std::nullopt;
        },
        [](int n) { return QString::number(n); });
}

// A text; an empty one too unless nonEmpty.
ProfileField TextField(const char *key, const char *option, std::optional<QString> StationProfile::*member,
                       bool nonEmpty, const QString &takes)
{
    return Field(
        key, option, member, false, takes,
        [nonEmpty](const QString &text) { return nonEmpty && text.isEmpty() ? std::nullopt : std::optional(text); },
        [](const QString &text) { return text; });
}

std::optional<ProfileTrigger> ParseTrigger(QStringView word)
{
    // Compares with the words ProfileTriggerWord writes, so the spelling lives in one place. The
    // match is exact, case included. A new trigger has to join this list, or its word will not be
    // read.
    for (const ProfileTrigger trigger : {ProfileTrigger::Boot, ProfileTrigger::Stdin}) {
        if (word == ProfileTriggerWord(trigger))
            return trigger;
    }
    return std::nullopt;
}

// Every optional setting, in the order a profile's mistakes are reported.
const std::vector<ProfileField> &Fields()
{
    // Built on the first call and constant from then on, which is what lets ProfileFields() hand
    // out a span and ProfileFieldNamed() a pointer into it without a copy.
    static const std::vector<ProfileField> fields{
        WordField("format", "format", &StationProfile::format, ImageFormatChoices(), ParseImageFormat, ImageFormatWord),
        AddressField("address", "address", &StationProfile::address, "0x0800C800"),
        WordField("pace", "pace", &StationProfile::pace, QStringLiteral("fixed or reply"), ParsePace, PaceWord),
        WholeField("grace", "grace", &StationProfile::grace, "milliseconds", 0, int(BootSession::kMaxGrace.count())),
        WholeField("poll_ms", "poll", &StationProfile::pollMs, "milliseconds", int(BootSession::kMinPoll.count()),
                   int(BootSession::kMaxPoll.count())),
        WholeField("retries", "retries", &StationProfile::retries, "a count", 0, kMaxRetries),
        WordField("trigger", "trigger", &StationProfile::trigger, QStringLiteral("boot or stdin"), ParseTrigger,
                  ProfileTriggerWord),
        // A file is the profile's own, relative to its folder, and "" keeps
        // none: the command line merges it on its own.
        TextField("records", "", &StationProfile::records, false,
                  QStringLiteral("\"\" (no records), a file or a postgresql:// URI")),
        WordField("language", "language", &StationProfile::language, QStringLiteral("en or ru"), ParseLanguage,
                  LanguageWord),
        AddressField("number_at", "number-at", &StationProfile::numberAt, "0x0800C900"),
        WordField("number_format", "number-format", &StationProfile::numberFormat, NumberFormatForms(),
                  ParseNumberFormat, NumberFormatWord),
        TextField("number_pool", "number-pool", &StationProfile::numberPool, true, QStringLiteral("a pool's name")),
        WholeField("on_result_timeout", "on-result-timeout", &StationProfile::onResultTimeout, "seconds", 1,
                   int(HookSettings::kMaxTimeout.count() / 1000)),
        // The image's SHA-256 as the release named it; any other image is refused.
        Field(
            "image_sha256", "pin-sha256", &StationProfile::imageSha256, false, QStringLiteral("64 hexadecimal digits"),
            [](const QString &text) { return ParseSha256Hex(text); }, [](const QString &hex) { return hex; }),
    };
    return fields;
}

// The keys from here to kLockedKey have no row in Fields(). A key added to them must also go into
// the known test of ParseStationProfile, be read there, and be written by StationProfileJson;
// without the first, a profile that uses it is refused as having an unknown setting.
const QString kImageKey = QStringLiteral("image");
const QString kSlotsKey = QStringLiteral("slots");
// A program and its arguments: a list, where every other setting is one value.
const QString kOnResultKey = QStringLiteral("on_result");
// The station window's own: what the records call the station, and two
// switches of the window (the operator asked for at Start, the settings read-only).
const QString kStationKey = QStringLiteral("station");
const QString kOperatorRequiredKey = QStringLiteral("operator_required");
const QString kLockedKey = QStringLiteral("locked");

std::variant<ProfileSlot, QString> ParseSlot(const QJsonValue &value, const QString &field)
{
    // Tested first because toObject() on any other kind of value gives an empty object, and the
    // message would then complain about a missing adapter instead of the wrong kind.
    if (!value.isObject())
        return Bad(field,
                   QStringLiteral("takes an object with \"port\", \"serial\" and \"label\", not %1").arg(Shown(value)));
    const QJsonObject o = value.toObject();
    // The prefix makes the message point into the list: an unknown "prot" in the second slot is
    // reported as "slots[1].prot".
    if (const QString why = UnknownKey(
            o, [](const QString &key) { return kSlotKeys.contains(key); }, field + u'.');
        !why.isEmpty())
        return why;
    ProfileSlot slot;
    for (const QString &key : kSlotKeys) {
        if (!o.contains(key))
            continue;
        const QJsonValue v = o.value(key);
        // A text of nothing but spaces is refused like an empty one, so after this loop an empty
        // member means that the key was absent. The text that passes is stored as written, spaces
        // included.
        if (!v.isString() || v.toString().trimmed().isEmpty())
            return Bad(field + u'.' + key, QStringLiteral("takes a text, not %1").arg(Shown(v)));
        (key == u"port" ? slot.port : key == u"serial" ? slot.serial : slot.label) = v.toString();
    }
    // The two sides are equal when both are given or neither is, so one test covers both mistakes.
    // The rest of the code relies on it: an empty port means that the slot goes by its serial
    // number.
    if (slot.port.isEmpty() == slot.serial.isEmpty())
        return Bad(field, QStringLiteral("names its adapter by \"port\" or by \"serial\": give one of them"));
    return slot;
}

// A slot as a message names it: slots[1] (port "ttyACM0").
QString SlotShown(const QList<ProfileSlot> &named, qsizetype i)
{
    const ProfileSlot &s = named.at(i);
    return QStringLiteral("slots[%1] (%2 \"%3\")")
        .arg(i)
        .arg(s.port.isEmpty() ? QStringLiteral("serial") : QStringLiteral("port"),
             Printable(s.port.isEmpty() ? s.serial : s.port));
}

// The second of two slots that name their adapter alike (ttyACM0 and
// /dev/ttyACM0, one serial number twice): the second slot never gets a board.
QString SlotNamedTwice(const QList<ProfileSlot> &named)
{
    const auto key = [](const ProfileSlot &s) {
        // The prefixes keep the two kinds apart, so a serial number that happens to spell a port's
        // path does not count as the same adapter. This compares names alone; a link and the
        // device it leads to still differ here and are left to SlotsSharingAnAdapter.
        return s.port.isEmpty() ? QStringLiteral("serial:") + s.serial
                                : QStringLiteral("port:") + QDir::cleanPath(PortPath(s.port));
    };
    // The outer loop walks the later slot, so the message names the first slot that repeats an
    // earlier one. With slots 0 and 2 alike, the field is slots[2] and the text points back to
    // slots[0].
    for (qsizetype j = 1; j < named.size(); ++j) {
        for (qsizetype i = 0; i < j; ++i) {
            if (key(named[i]) == key(named[j]))
                return Bad(QStringLiteral("slots[%1]").arg(j),
                           QStringLiteral("names the adapter of %1 again: give each slot its own adapter")
                               .arg(SlotShown(named, i)));
        }
    }
    return {};
}

// QJsonDocument keeps the last of two equal keys without a word, and a
// profile edited by hand may well hold both: which one was meant is a guess.
// Walks a text QJsonDocument has already accepted.
class RepeatedKey
{
public:
    // Keeps a reference, not a copy: the bytes have to outlive this object.
    explicit RepeatedKey(const QByteArray &json) : m_json(json) {}

    // The first key given twice in one object, as its field ("slots[0].port");
    // empty when there is none.
    QString find()
    {
        // The whole text is one value with an empty field name, which is why top-level keys are
        // reported without a leading dot.
        value(QString());
        return m_found;
    }

private:
    char peek()
    {
        // Moves past white space but leaves the character it returns in place, so a caller can
        // look at it several times and must step over it itself. At the end of the text it returns
        // '\0', which matches none of the tokens the callers look for.
        while (m_at < m_json.size() && std::strchr(" \t\r\n", m_json[m_at]) != nullptr)
            ++m_at;
        return m_at < m_json.size() ? m_json[m_at] : '\0';
    }

    void value(const QString &field)
    {
        // Called with m_at before a value and leaves it just behind, so object() and array() find
        // the comma or the closing bracket next. A number, true, false or null has no parts to
        // look into and is skipped up to the next delimiter.
        const char c = peek();
        if (c == '{')
            object(field);
        else if (c == '[')
            array(field);
        else if (c == '"')
            text();
        else
            while (m_at < m_json.size() && std::strchr(",]} \t\r\n", m_json[m_at]) == nullptr)
                ++m_at;
    }

    void object(const QString &field)
    {
        ++m_at;
        // One list per object: "port" in slots[0] and again in slots[1] is no repetition, since
        // each of those objects starts with a list of its own.
        QStringList keys;
        while (m_found.isEmpty() && peek() == '"') {
            const QString key = text();
            // Builds the path as the walk goes down: "slots" at the top, "slots[0]" from array(),
            // then "slots[0].port" here.
            const QString name = field.isEmpty() ? key : field + u'.' + key;
            if (keys.contains(key)) {
                // Once this is set, the loops in object() and array() end at every level above, so
                // the first repetition in the order of the text is the one reported. m_at no
                // longer matters by then.
                m_found = name;
                return;
            }
            keys << key;
            if (peek() == ':')
                ++m_at;
            value(name);
            if (peek() == ',')
                ++m_at;
        }
        if (peek() == '}')
            ++m_at;
    }

    void array(const QString &field)
    {
        ++m_at;
        // The test against the size is needed beside the one for ']': at the end of the text
        // peek() returns '\0', which is not ']', and the loop would go on.
        for (int i = 0; m_found.isEmpty() && peek() != ']' && m_at < m_json.size(); ++i) {
            value(QStringLiteral("%1[%2]").arg(field).arg(i));
            if (peek() == ',')
                ++m_at;
        }
        if (peek() == ']')
            ++m_at;
    }

    // A string's text, its escapes decoded: "a" and "\u0061" are one key.
    QString text()
    {
        ++m_at; // the opening quote
        QString decoded;
        qsizetype start = m_at;
        // Adds the plain run since the last escape. A run ends at a backslash, at a quote or at
        // the end of the text; the first two are ASCII bytes that do not occur inside a longer
        // UTF-8 sequence, so no character is cut in two.
        const auto flush = [&] { decoded += QString::fromUtf8(m_json.mid(start, m_at - start)); };
        while (m_at < m_json.size() && m_json[m_at] != '"') {
            if (m_json[m_at] != '\\') {
                ++m_at;
                continue;
            }
            flush();
            const char e = m_at + 1 < m_json.size() ? m_json[m_at + 1] : '\0';
            // Steps over the backslash and the letter together, so an escaped quote does not end
            // the string: for a\"b the run "a" is flushed, the quote is added, and the next run
            // starts at b.
            m_at += 2;
            switch (e) {
            case 'u':
                decoded += QChar(char16_t(m_json.mid(m_at, 4).toUShort(nullptr, 16)));
                m_at += 4;
                break;
            case 'b':
                decoded += u'\b';
                break;
            case 'f':
                decoded += u'\f';
                break;
            case 'n':
                decoded += u'\n';
                break;
            case 'r':
                decoded += u'\r';
                break;
            case 't':
                decoded += u'\t';
                break;
            default: // \" \\ \/
                decoded += QLatin1Char(e);
            }
            start = m_at;
        }
        flush();
        ++m_at; // the closing quote
        return decoded;
    }

    const QByteArray &m_json;
    qsizetype m_at = 0;
    QString m_found;
};

} // namespace

QString SlotsSharingAnAdapter(const QList<ProfileSlot> &named, const QList<AdapterPort> &present,
                              const std::function<QString(const QString &)> &resolve)
{
    // Runs parallel to named, so an index means the same slot in both. A slot whose adapter is not
    // present still adds an entry, an empty one, to keep the two in step.
    QStringList devices;
    for (const ProfileSlot &s : named) {
        QString device;
        if (!s.port.isEmpty()) {
            device = resolve(s.port);
        } else {
            // A serial number is turned into the device of the adapter that carries it, through
            // the same resolve as a port, so both ways of naming end in texts that can be
            // compared.
            for (const AdapterPort &a : present) {
                if (a.serialNumber == s.serial)
                    device = resolve(a.systemLocation.isEmpty() ? a.portName : a.systemLocation);
            }
        }
        devices << device;
    }
    for (qsizetype j = 1; j < named.size(); ++j) {
        for (qsizetype i = 0; i < j; ++i) {
            // An empty device is unknown, not shared: two slots whose adapters are both unplugged
            // pass. If one slot's link leads to /dev/ttyACM0 and the other's serial number belongs
            // to the adapter there, both entries are equal and the pair is refused.
            if (!devices[j].isEmpty() && devices[i] == devices[j])
                return QStringLiteral("the profile's %1 and %2 are one adapter, %3: give each slot its own adapter")
                    .arg(SlotShown(named, i), SlotShown(named, j), Printable(devices[j]));
        }
    }
    return {};
}

QString ProfileTriggerWord(ProfileTrigger trigger)
{
    // Whatever is not Stdin reads as "boot", so a new trigger needs its own word here before
    // ParseTrigger can tell it apart.
    return trigger == ProfileTrigger::Stdin ? QStringLiteral("stdin") : QStringLiteral("boot");
}

QString PaceWord(Pace pace)
{
    return pace == Pace::Reply ? QStringLiteral("reply") : QStringLiteral("fixed");
}

std::optional<Pace> ParsePace(QStringView word)
{
    for (const Pace pace : {Pace::Fixed, Pace::Reply}) {
        if (word == PaceWord(pace))
            return pace;
    }
    return std::nullopt;
}

QString ProfileField::read(StationProfile &profile, const QJsonValue &value) const
{
    // A number is read through its text, as the command line reads it:
    // only a whole one has a text that reads.
    const bool whole = value.isDouble() && value.toDouble() == std::floor(value.toDouble())
                    && std::abs(value.toDouble()) <= std::numeric_limits<int>::max();
    // The limit on the size comes before the cast, which a double too large for qint64 would make
    // undefined. For a number row 2.5 fails as not whole, "5" fails as a text, and 1e3 is passed
    // on as "1000"; the range itself is left to the row's assign.
    const bool read = number ? whole && assign(profile, QString::number(qint64(value.toDouble())))
                             : value.isString() && assign(profile, value.toString());
    return read ? QString() : Bad(key, QStringLiteral("takes %1, not %2").arg(takes, Shown(value)));
}

QJsonValue ProfileField::write(const StationProfile &profile) const
{
    const std::optional<QString> shown = text(profile);
    if (!shown)
        return QJsonValue(QJsonValue::Undefined);
    // toInt() can rely on the text because the number rows are made by WholeField, which shows an
    // int with QString::number.
    return number ? QJsonValue(shown->toInt()) : QJsonValue(*shown);
}

std::span<const ProfileField> ProfileFields()
{
    return Fields();
}

const ProfileField *ProfileFieldNamed(QStringView key)
{
    const auto &fields = Fields();
    const auto found =
        std::find_if(fields.begin(), fields.end(), [key](const ProfileField &field) { return field.key == key; });
    return found == fields.end() ? nullptr : &*found;
}

std::variant<StationProfile, QString> ParseStationProfile(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("not JSON: %1 at character %2").arg(error.errorString()).arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("not a profile: the JSON text is not an object");
    // Has to look at the raw bytes, since the document has already dropped the earlier of two
    // equal keys. It comes after the parser's checks because RepeatedKey does not check the syntax
    // itself.
    if (const QString twice = RepeatedKey(json).find(); !twice.isEmpty())
        return Bad(twice, QStringLiteral("is given more than once: which one counts is a guess, so none does"));
    const QJsonObject o = document.object();
    const auto known = [](const QString &key) {
        return key == kImageKey || key == kSlotsKey || key == kOnResultKey || key == kStationKey
            || key == kOperatorRequiredKey || key == kLockedKey || ProfileFieldNamed(key) != nullptr;
    };
    // Comes before the settings are read, so a misspelt "imgae" is named as unknown instead of
    // being reported as a missing image.
    if (const QString why = UnknownKey(o, known, QString()); !why.isEmpty())
        return why;

    StationProfile p;
    const QJsonValue image = o.value(kImageKey);
    if (image.isUndefined())
        return Bad(kImageKey, QStringLiteral("is missing: the profile names the image"));
    if (!image.isString() || image.toString().isEmpty())
        return Bad(kImageKey, QStringLiteral("takes a file name, not %1").arg(Shown(image)));
    p.image = image.toString();
    for (const ProfileField &field : Fields()) {
        // An absent key leaves the optional empty, and the caller can tell that from a value equal
        // to the default. An explicit null is not absent: it goes to read(), which refuses it.
        if (const QJsonValue v = o.value(field.key); !v.isUndefined()) {
            if (const QString why = field.read(p, v); !why.isEmpty())
                return why;
        }
    }
    if (const QJsonValue v = o.value(kOnResultKey); !v.isUndefined()) {
        // An argument vector, never a shell's command line: no word of it is
        // read by a shell.
        const QJsonArray words = v.toArray();
        // toArray() gives an empty list for any other kind of value, so words can be used before
        // the kind is known. The emptiness test also guards words.first() below.
        const bool texts = v.isArray() && !words.isEmpty()
                        && std::all_of(words.begin(), words.end(), [](const QJsonValue &w) { return w.isString(); });
        if (!texts || words.first().toString().isEmpty())
            return Bad(kOnResultKey,
                       QStringLiteral("takes a program and its arguments as a list of texts, such as "
                                      "[\"/usr/local/bin/print-label\", \"--printer\", \"zebra1\"], not %1")
                           .arg(Shown(v)));
        for (const auto &w : words)
            p.onResult << w.toString();
    }
    // Can be tested only now: the limit was read with the rows, the program after them.
    if (p.onResultTimeout && p.onResult.isEmpty())
        return Bad(QStringLiteral("on_result_timeout"),
                   QStringLiteral("goes with on_result, which the profile does not give"));
    if (const QJsonValue v = o.value(kStationKey); !v.isUndefined()) {
        if (!v.isString() || v.toString().trimmed().isEmpty())
            return Bad(kStationKey, QStringLiteral("takes the station's name, not %1").arg(Shown(v)));
        p.station = v.toString().trimmed();
    }
    for (const auto &[key, field] : {std::pair{kOperatorRequiredKey, &StationProfile::operatorRequired},
                                     std::pair{kLockedKey, &StationProfile::locked}}) {
        if (const QJsonValue v = o.value(key); !v.isUndefined()) {
            if (!v.isBool())
                return Bad(key, QStringLiteral("takes true or false, not %1").arg(Shown(v)));
            // false is stored as a present value, so StationProfileJson writes it out again,
            // unlike a switch the profile leaves out.
            p.*field = v.toBool();
        }
    }
    // When both are given without number_at, the message names number_format. number_at alone is
    // fine: the other two may be left out.
    if ((p.numberFormat || p.numberPool) && !p.numberAt)
        return Bad(p.numberFormat ? QStringLiteral("number_format") : QStringLiteral("number_pool"),
                   QStringLiteral("goes with number_at, which the profile does not give"));
    if (const QJsonValue v = o.value(kSlotsKey); !v.isUndefined()) {
        if (!v.isArray())
            return Bad(kSlotsKey, QStringLiteral("takes a list of slots, not %1").arg(Shown(v)));
        const QJsonArray list = v.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            auto slot = ParseSlot(list.at(i), QStringLiteral("slots[%1]").arg(i));
            if (const auto *why = std::get_if<QString>(&slot))
                return *why;
            p.stationSlots << std::get<ProfileSlot>(slot);
        }
        // Waits until the whole list has been read, as the comparison relies on each slot having
        // exactly one of port and serial.
        if (const QString twice = SlotNamedTwice(p.stationSlots); !twice.isEmpty())
            return twice;
    }
    // A profile without "slots" has a count of 0 and is refused as well, since no slots means
    // every adapter. An absent trigger does not equal Stdin, so it passes with any number of
    // slots.
    if (p.trigger == ProfileTrigger::Stdin && p.stationSlots.size() != 1)
        return Bad(
            QStringLiteral("trigger"),
            QStringLiteral("stdin updates one slot: name exactly one in \"slots\", not %1").arg(p.stationSlots.size()));
    return p;
}

std::variant<StationProfile, QString> LoadStationProfile(const QString &path)
{
    const auto refused = [&path](const QString &why) {
        return QStringLiteral("cannot read profile %1: %2").arg(Printable(path), why);
    };
    // Without O_NONBLOCK a FIFO's open waits for a writer that may never come.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return refused(QString::fromLocal8Bit(std::strerror(errno)));
    // From a successful open on, AutoCloseHandle makes the QFile own the descriptor and close it
    // on every return below. When the open fails, it has not taken it over, hence the close by
    // hand.
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refused(file.errorString());
    }
    // Only a regular file of bounded size: a pipe or a device (/dev/zero)
    // would block or fill the memory.
    struct stat status = {};
    // Asks about the open descriptor, not the path, so the file that is checked is the one that is
    // read, even if the path is replaced in between.
    if (::fstat(fd, &status) != 0)
        return refused(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(status.st_mode)) {
        const QString kind = S_ISDIR(status.st_mode)  ? QStringLiteral("a directory")
                           : S_ISFIFO(status.st_mode) ? QStringLiteral("a FIFO")
                           : S_ISSOCK(status.st_mode) ? QStringLiteral("a socket")
                           : S_ISCHR(status.st_mode)  ? QStringLiteral("a character device")
                           : S_ISBLK(status.st_mode)  ? QStringLiteral("a block device")
                                                      : QStringLiteral("not a file");
        return refused(QStringLiteral("%1, not a regular file").arg(kind));
    }
    // A file that grows while read counts by what is read, not by its size
    // before.
    const QByteArray json = file.read(kMaxProfileBytes + 1);
    // Reading one byte beyond the limit is what shows that a file is too large: 1048576 bytes
    // pass, and the 1048577th, if there is one, brings the refusal. The size from fstat catches a
    // large file even if the read came back short.
    if (status.st_size > kMaxProfileBytes || json.size() > kMaxProfileBytes)
        return refused(QStringLiteral("larger than a profile's %1 bytes (1 MiB)").arg(kMaxProfileBytes));
    if (file.error() != QFileDevice::NoError)
        return refused(file.errorString());
    auto parsed = ParseStationProfile(json);
    // The parser knows the field but not the file, so the path is put in front here.
    if (const auto *why = std::get_if<QString>(&parsed))
        return QStringLiteral("%1: %2").arg(Printable(path), *why);
    return parsed;
}

QByteArray StationProfileJson(const StationProfile &profile)
{
    QJsonObject o;
    o.insert(kImageKey, profile.image);
    for (const ProfileField &field : Fields()) {
        // A setting the profile leaves out gets no key at all. The order of the rows does not show
        // in the text, because QJsonObject keeps its keys sorted.
        if (const QJsonValue v = field.write(profile); !v.isUndefined())
            o.insert(field.key, v);
    }
    // An empty list is left out, not written as []: ParseStationProfile refuses an on_result
    // without a program, and the saved file could not be loaded again.
    if (!profile.onResult.isEmpty())
        o.insert(kOnResultKey, QJsonArray::fromStringList(profile.onResult));
    if (profile.station)
        o.insert(kStationKey, *profile.station);
    if (profile.operatorRequired)
        o.insert(kOperatorRequiredKey, *profile.operatorRequired);
    if (profile.locked)
        o.insert(kLockedKey, *profile.locked);
    if (!profile.stationSlots.isEmpty()) {
        QJsonArray list;
        for (const ProfileSlot &s : profile.stationSlots) {
            QJsonObject slot;
            if (!s.port.isEmpty())
                slot.insert(QStringLiteral("port"), s.port);
            if (!s.serial.isEmpty())
                slot.insert(QStringLiteral("serial"), s.serial);
            if (!s.label.isEmpty())
                slot.insert(QStringLiteral("label"), s.label);
            list.append(slot);
        }
        o.insert(kSlotsKey, list);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

bool SaveStationProfile(const StationProfile &profile, const QString &path, QString *error)
{
    QSaveFile file(path);
    // The steps depend on this order and stop at the first that fails. QSaveFile writes to a
    // temporary file and puts it in place of the old one in commit(), so a failure before that
    // leaves the existing profile as it was. error may be null when the caller wants no reason.
    if (!file.open(QIODevice::WriteOnly) || file.write(StationProfileJson(profile)) < 0 || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

QString ProfilePath(const QString &profilePath, const QString &written)
{
    if (written.isEmpty() || QDir::isAbsolutePath(written))
        return written;
    return QFileInfo(profilePath).dir().filePath(written);
}

} // namespace quillmar
