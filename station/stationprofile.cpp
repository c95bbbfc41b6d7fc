#include "stationprofile.h"

#include "printable.h"
#include "startaddress.h"
#include "stationsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmar {

namespace {

const QStringList kKeys{QStringLiteral("image"),       QStringLiteral("format"),    QStringLiteral("address"),
                        QStringLiteral("pace"),        QStringLiteral("grace"),     QStringLiteral("retries"),
                        QStringLiteral("trigger"),     QStringLiteral("records"),   QStringLiteral("slots"),
                        QStringLiteral("language"),    QStringLiteral("number_at"), QStringLiteral("number_format"),
                        QStringLiteral("number_pool"), QStringLiteral("station"),   QStringLiteral("operator_required"),
                        QStringLiteral("locked")};
// A profile is a few lines; more is not one (and /dev/zero never ends).
constexpr qint64 kMaxProfileBytes = qint64(1) << 20;

const QStringList kSlotKeys{QStringLiteral("port"), QStringLiteral("serial"), QStringLiteral("label")};

QString Bad(const QString &field, const QString &why)
{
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
    return value.isArray() ? QStringLiteral("a list") : QStringLiteral("an object");
}

std::optional<int> WholeNumber(const QJsonValue &value, int low, int high)
{
    if (!value.isDouble())
        return std::nullopt;
    const double n = value.toDouble();
    if (n != std::floor(n) || n < low || n > high)
        return std::nullopt;
    return int(n);
}

// An unknown key is a typing mistake the station would otherwise ignore.
QString UnknownKey(const QJsonObject &object, const QStringList &known, const QString &prefix)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known.contains(it.key()))
            return Bad(prefix + it.key(), QStringLiteral("is not a setting of the station"));
    }
    return {};
}

std::variant<ProfileSlot, QString> ParseSlot(const QJsonValue &value, const QString &field)
{
    if (!value.isObject())
        return Bad(field,
                   QStringLiteral("takes an object with \"port\", \"serial\" and \"label\", not %1").arg(Shown(value)));
    const QJsonObject o = value.toObject();
    if (const QString why = UnknownKey(o, kSlotKeys, field + u'.'); !why.isEmpty())
        return why;
    ProfileSlot slot;
    for (const QString &key : kSlotKeys) {
        if (!o.contains(key))
            continue;
        const QJsonValue v = o.value(key);
        if (!v.isString() || v.toString().trimmed().isEmpty())
            return Bad(field + u'.' + key, QStringLiteral("takes a text, not %1").arg(Shown(v)));
        (key == u"port" ? slot.port : key == u"serial" ? slot.serial : slot.label) = v.toString();
    }
    if (slot.port.isEmpty() == slot.serial.isEmpty())
        return Bad(field, QStringLiteral("names its adapter by \"port\" or by \"serial\": give one of them"));
    return slot;
}

// QJsonDocument keeps the last of two equal keys without a word, and a
// profile edited by hand may well hold both: which one was meant is a guess.
// Walks a text QJsonDocument has already accepted.
class RepeatedKey
{
public:
    explicit RepeatedKey(const QByteArray &json) : m_json(json) {}

    // The first key given twice in one object, as its field ("slots[0].port");
    // empty when there is none.
    QString find()
    {
        value(QString());
        return m_found;
    }

private:
    char peek()
    {
        while (m_at < m_json.size() && std::strchr(" \t\r\n", m_json[m_at]) != nullptr)
            ++m_at;
        return m_at < m_json.size() ? m_json[m_at] : '\0';
    }

    void value(const QString &field)
    {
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
        QStringList keys;
        while (m_found.isEmpty() && peek() == '"') {
            const QString key = text();
            const QString name = field.isEmpty() ? key : field + u'.' + key;
            if (keys.contains(key)) {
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
        const auto flush = [&] { decoded += QString::fromUtf8(m_json.mid(start, m_at - start)); };
        while (m_at < m_json.size() && m_json[m_at] != '"') {
            if (m_json[m_at] != '\\') {
                ++m_at;
                continue;
            }
            flush();
            const char e = m_at + 1 < m_json.size() ? m_json[m_at + 1] : '\0';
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

QString ProfileTriggerWord(ProfileTrigger trigger)
{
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

std::variant<StationProfile, QString> ParseStationProfile(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("not JSON: %1 at character %2").arg(error.errorString()).arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("not a profile: the JSON text is not an object");
    if (const QString twice = RepeatedKey(json).find(); !twice.isEmpty())
        return Bad(twice, QStringLiteral("is given more than once: which one counts is a guess, so none does"));
    const QJsonObject o = document.object();
    if (const QString why = UnknownKey(o, kKeys, QString()); !why.isEmpty())
        return why;

    StationProfile p;
    const QJsonValue image = o.value(u"image");
    if (image.isUndefined())
        return Bad(QStringLiteral("image"), QStringLiteral("is missing: the profile names the image"));
    if (!image.isString() || image.toString().isEmpty())
        return Bad(QStringLiteral("image"), QStringLiteral("takes a file name, not %1").arg(Shown(image)));
    p.image = image.toString();

    if (const QJsonValue v = o.value(u"format"); !v.isUndefined()) {
        p.format = v.isString() ? ParseImageFormat(v.toString()) : std::nullopt;
        if (!p.format)
            return Bad(QStringLiteral("format"), QStringLiteral("takes bin, ihex, srec or auto, not %1").arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"address"); !v.isUndefined()) {
        p.address = v.isString() ? ParseStartAddress(v.toString()) : std::nullopt;
        if (!p.address)
            return Bad(QStringLiteral("address"),
                       QStringLiteral("takes an address as a text such as \"0x0800C800\", not %1").arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"pace"); !v.isUndefined()) {
        p.pace = v.isString() ? ParsePace(v.toString()) : std::nullopt;
        if (!p.pace)
            return Bad(QStringLiteral("pace"), QStringLiteral("takes fixed or reply, not %1").arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"grace"); !v.isUndefined()) {
        p.grace = WholeNumber(v, 0, int(BootSession::kMaxGrace.count()));
        if (!p.grace)
            return Bad(QStringLiteral("grace"), QStringLiteral("takes milliseconds from 0 to %1, not %2")
                                                    .arg(BootSession::kMaxGrace.count())
                                                    .arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"retries"); !v.isUndefined()) {
        p.retries = WholeNumber(v, 0, kMaxRetries);
        if (!p.retries)
            return Bad(QStringLiteral("retries"),
                       QStringLiteral("takes a count from 0 to %1, not %2").arg(kMaxRetries).arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"trigger"); !v.isUndefined()) {
        if (v == QJsonValue(QStringLiteral("boot")))
            p.trigger = ProfileTrigger::Boot;
        else if (v == QJsonValue(QStringLiteral("stdin")))
            p.trigger = ProfileTrigger::Stdin;
        else
            return Bad(QStringLiteral("trigger"), QStringLiteral("takes boot or stdin, not %1").arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"records"); !v.isUndefined()) {
        if (!v.isString())
            return Bad(QStringLiteral("records"),
                       QStringLiteral("takes \"\" (no records), a file or a postgresql:// URI, not %1").arg(Shown(v)));
        p.records = v.toString();
    }
    if (const QJsonValue v = o.value(u"language"); !v.isUndefined()) {
        p.language = v.isString() ? ParseLanguage(v.toString()) : std::nullopt;
        if (!p.language)
            return Bad(QStringLiteral("language"), QStringLiteral("takes en or ru, not %1").arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"number_at"); !v.isUndefined()) {
        p.numberAt = v.isString() ? ParseStartAddress(v.toString()) : std::nullopt;
        if (!p.numberAt)
            return Bad(QStringLiteral("number_at"),
                       QStringLiteral("takes an address as a text such as \"0x0800C900\", not %1").arg(Shown(v)));
    }
    if (const QJsonValue v = o.value(u"number_format"); !v.isUndefined()) {
        p.numberFormat = v.isString() ? ParseNumberFormat(v.toString()) : std::nullopt;
        if (!p.numberFormat)
            return Bad(QStringLiteral("number_format"),
                       QStringLiteral("takes %1, not %2").arg(NumberFormatForms(), Shown(v)));
    }
    if (const QJsonValue v = o.value(u"number_pool"); !v.isUndefined()) {
        if (!v.isString() || v.toString().isEmpty())
            return Bad(QStringLiteral("number_pool"), QStringLiteral("takes a pool's name, not %1").arg(Shown(v)));
        p.numberPool = v.toString();
    }
    if (const QJsonValue v = o.value(u"station"); !v.isUndefined()) {
        if (!v.isString() || v.toString().trimmed().isEmpty())
            return Bad(QStringLiteral("station"), QStringLiteral("takes the station's name, not %1").arg(Shown(v)));
        p.station = v.toString().trimmed();
    }
    for (const auto &[key, field] : {std::pair{QStringLiteral("operator_required"), &StationProfile::operatorRequired},
                                     std::pair{QStringLiteral("locked"), &StationProfile::locked}}) {
        if (const QJsonValue v = o.value(key); !v.isUndefined()) {
            if (!v.isBool())
                return Bad(key, QStringLiteral("takes true or false, not %1").arg(Shown(v)));
            p.*field = v.toBool();
        }
    }
    if ((p.numberFormat || p.numberPool) && !p.numberAt)
        return Bad(p.numberFormat ? QStringLiteral("number_format") : QStringLiteral("number_pool"),
                   QStringLiteral("goes with number_at, which the profile does not give"));
    if (const QJsonValue v = o.value(u"slots"); !v.isUndefined()) {
        if (!v.isArray())
            return Bad(QStringLiteral("slots"), QStringLiteral("takes a list of slots, not %1").arg(Shown(v)));
        const QJsonArray list = v.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            auto slot = ParseSlot(list.at(i), QStringLiteral("slots[%1]").arg(i));
            if (const auto *why = std::get_if<QString>(&slot))
                return *why;
            p.stationSlots << std::get<ProfileSlot>(slot);
        }
    }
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
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refused(file.errorString());
    }
    // Only a regular file of bounded size: a pipe or a device (/dev/zero)
    // would block or fill the memory.
    struct stat status = {};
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
    if (status.st_size > kMaxProfileBytes || json.size() > kMaxProfileBytes)
        return refused(QStringLiteral("larger than a profile's %1 bytes (1 MiB)").arg(kMaxProfileBytes));
    if (file.error() != QFileDevice::NoError)
        return refused(file.errorString());
    auto parsed = ParseStationProfile(json);
    if (const auto *why = std::get_if<QString>(&parsed))
        return QStringLiteral("%1: %2").arg(Printable(path), *why);
    return parsed;
}

QByteArray StationProfileJson(const StationProfile &profile)
{
    QJsonObject o;
    o.insert(QStringLiteral("image"), profile.image);
    if (profile.format)
        o.insert(QStringLiteral("format"), ImageFormatWord(*profile.format));
    if (profile.address)
        o.insert(QStringLiteral("address"),
                 QStringLiteral("0x") + QStringLiteral("%1").arg(*profile.address, 8, 16, QChar(u'0')).toUpper());
    if (profile.pace)
        o.insert(QStringLiteral("pace"), PaceWord(*profile.pace));
    if (profile.grace)
        o.insert(QStringLiteral("grace"), *profile.grace);
    if (profile.retries)
        o.insert(QStringLiteral("retries"), *profile.retries);
    if (profile.trigger)
        o.insert(QStringLiteral("trigger"), ProfileTriggerWord(*profile.trigger));
    if (profile.records)
        o.insert(QStringLiteral("records"), *profile.records);
    if (profile.language)
        o.insert(QStringLiteral("language"), LanguageWord(*profile.language));
    if (profile.numberAt)
        o.insert(QStringLiteral("number_at"),
                 QStringLiteral("0x") + QStringLiteral("%1").arg(*profile.numberAt, 8, 16, QChar(u'0')).toUpper());
    if (profile.numberFormat)
        o.insert(QStringLiteral("number_format"), NumberFormatWord(*profile.numberFormat));
    if (profile.numberPool)
        o.insert(QStringLiteral("number_pool"), *profile.numberPool);
    if (profile.station)
        o.insert(QStringLiteral("station"), *profile.station);
    if (profile.operatorRequired)
        o.insert(QStringLiteral("operator_required"), *profile.operatorRequired);
    if (profile.locked)
        o.insert(QStringLiteral("locked"), *profile.locked);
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
        o.insert(QStringLiteral("slots"), list);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

bool SaveStationProfile(const StationProfile &profile, const QString &path, QString *error)
{
    QSaveFile file(path);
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
