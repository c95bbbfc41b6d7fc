#pragma once

#include "bootsession.h"
#include "imageformat.h"
#include "language.h"
#include "numberformat.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace quillmar {

struct AdapterPort;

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

// Two slots that name one adapter among those present (a link and the
// device it leads to, a port and the serial number of the adapter there):
// the refusal, naming both; empty when each slot names an adapter of its
// own. A profile alone cannot tell these (ParseStationProfile refuses the
// same name twice); the run checks them as it starts. `resolve` gives the
// device a port leads to, empty when none (ResolvePortPath).
QString SlotsSharingAnAdapter(const QList<ProfileSlot> &named, const QList<AdapterPort> &present,
                              const std::function<QString(const QString &)> &resolve);

QString ProfileTriggerWord(ProfileTrigger trigger);
QString PaceWord(Pace pace);
// The pace a word names ("fixed", "reply"), as PaceWord writes it.
std::optional<Pace> ParsePace(QStringView word);

} // namespace quillmar
