#include "stationprofile.h"

#include "startaddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>
#include <limits>

namespace quillmar {

namespace {

const QStringList kKeys{QStringLiteral("image"),   QStringLiteral("format"),  QStringLiteral("address"),
                        QStringLiteral("pace"),    QStringLiteral("grace"),   QStringLiteral("retries"),
                        QStringLiteral("trigger"), QStringLiteral("records"), QStringLiteral("slots")};
const QStringList kSlotKeys{QStringLiteral("port"), QStringLiteral("serial"), QStringLiteral("label")};

QString Bad(const QString &field, const QString &why)
{
    return QStringLiteral("profile field \"%1\" %2").arg(field, why);
}

// A JSON value as the profile's text shows it, for messages.
QString Shown(const QJsonValue &value)
{
    if (value.isString())
        return QStringLiteral("\"%1\"").arg(value.toString());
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

} // namespace

QString ProfileTriggerWord(ProfileTrigger trigger)
{
    return trigger == ProfileTrigger::Stdin ? QStringLiteral("stdin") : QStringLiteral("boot");
}

QString PaceWord(Pace pace)
{
    return pace == Pace::Reply ? QStringLiteral("reply") : QStringLiteral("fixed");
}

std::variant<StationProfile, QString> ParseStationProfile(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("not JSON: %1 at character %2").arg(error.errorString()).arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("not a profile: the JSON text is not an object");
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
        if (v == QJsonValue(QStringLiteral("fixed")))
            p.pace = Pace::Fixed;
        else if (v == QJsonValue(QStringLiteral("reply")))
            p.pace = Pace::Reply;
        else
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
        p.retries = WholeNumber(v, 0, std::numeric_limits<int>::max());
        if (!p.retries)
            return Bad(QStringLiteral("retries"), QStringLiteral("takes a count from 0 up, not %1").arg(Shown(v)));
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read profile %1: %2").arg(path, file.errorString());
    auto parsed = ParseStationProfile(file.readAll());
    if (const auto *why = std::get_if<QString>(&parsed))
        return QStringLiteral("%1: %2").arg(path, *why);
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
