#pragma once

#include "bootsession.h"
#include "imageformat.h"
#include "language.h"
#include "numberformat.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace quillmar {

// One slot a profile names: its adapter by port (a device or a link) or by
// serial number, and what the station calls it.
struct ProfileSlot
{
    QString port;
    QString serial;
    QString label;

    friend bool operator==(const ProfileSlot &, const ProfileSlot &) = default;
};

enum class ProfileTrigger { Boot, Stdin };

// A station's settings as a JSON file, shared by the station window and the
// command line's loop. Every setting but the image may be left out: absent,
// the command line's default holds (no stationSlots: every adapter, now and later).
struct StationProfile
{
    QString image; // as written: relative to the profile's folder unless absolute
    std::optional<ImageFormat> format;
    std::optional<quint32> address;
    std::optional<Pace> pace;
    std::optional<int> grace; // ms
    std::optional<int> retries;
    std::optional<ProfileTrigger> trigger;
    std::optional<QString> records; // "": none kept; else a file or a postgresql:// URI
    std::optional<Language> language;
    // Boards numbered: where, how and from which pool (absent: the image file's name).
    std::optional<quint32> numberAt;
    std::optional<NumberFormat> numberFormat;
    std::optional<QString> numberPool;
    // What the records call the station (absent: the host name), so that a
    // line's cloned PCs are told apart.
    std::optional<QString> station;
    // The window asks for the operator at Start.
    std::optional<bool> operatorRequired;
    // The window shows every setting read-only: a guard against slips, not
    // against anyone who can edit the file.
    std::optional<bool> locked;
    QList<ProfileSlot> stationSlots;

    friend bool operator==(const StationProfile &, const StationProfile &) = default;
};

// The profile in a JSON text, or why not, naming the field ("grace", "stationSlots[1].port").
std::variant<StationProfile, QString> ParseStationProfile(const QByteArray &json);
// The file's profile, or why not (the file named); relative paths stay as written.
std::variant<StationProfile, QString> LoadStationProfile(const QString &path);
// The JSON text of a profile; only the settings it has are written.
QByteArray StationProfileJson(const StationProfile &profile);
bool SaveStationProfile(const StationProfile &profile, const QString &path, QString *error);
// A path written in the profile file at profilePath, as the file system finds it.
QString ProfilePath(const QString &profilePath, const QString &written);

QString ProfileTriggerWord(ProfileTrigger trigger);
QString PaceWord(Pace pace);
// The pace a word names ("fixed", "reply"), as PaceWord writes it.
std::optional<Pace> ParsePace(QStringView word);

} // namespace quillmar
