#pragma once

#include "bootsession.h"
#include "imageformat.h"
#include "language.h"
#include "numberformat.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>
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
    std::optional<int> grace;  // ms
    std::optional<int> pollMs; // the pause after a status poll under reply pacing
    std::optional<int> retries;
    std::optional<ProfileTrigger> trigger;
    std::optional<QString> records; // "": none kept; else a file or a postgresql:// URI
    std::optional<Language> language;
    // Boards numbered: where, how and from which pool (absent: the image file's name).
    std::optional<quint32> numberAt;
    std::optional<NumberFormat> numberFormat;
    std::optional<QString> numberPool;
    // The image's SHA-256 (lower-case hex): a run of any other image is refused.
    std::optional<QString> imageSha256;
    // What the records call the station (absent: the host name), so that a
    // line's cloned PCs are told apart.
    std::optional<QString> station;
    // The window asks for the operator at Start.
    std::optional<bool> operatorRequired;
    // The window shows every setting read-only: a guard against slips, not
    // against anyone who can edit the file.
    std::optional<bool> locked;
    QList<ProfileSlot> stationSlots;
    // The result hook: a program and its arguments (relative to the
    // profile's folder when the program's path is relative), and its limit
    // in seconds.
    QStringList onResult;
    std::optional<int> onResultTimeout;

    friend bool operator==(const StationProfile &, const StationProfile &) = default;
};

// One optional setting of a profile, as a row of ProfileFields(): its key in
// the JSON text, the command-line option that overrides it, and its value as
// that option's text, which is also how the station window shows it. A new
// setting is a member of StationProfile and one row; the image and the slots,
// which are not options' values, are read on their own.
struct ProfileField
{
    QString key;    // "grace"
    QString option; // "grace": given, it wins over the profile; "" when the command line has none
    bool number;    // a JSON number (else a JSON text)
    QString takes;  // for its refusal: "takes <takes>, not ..."
    // The value as text, absent when the profile leaves it out.
    std::function<std::optional<QString>(const StationProfile &)> text;
    // Takes the value from its text; false when the text does not read.
    std::function<bool(StationProfile &, const QString &)> assign;
    std::function<void(StationProfile &)> clear;

    // Reads the JSON value into the profile: empty, or why not ("takes ..., not 1001").
    QString read(StationProfile &profile, const QJsonValue &value) const;
    // The JSON value, undefined when the profile leaves the setting out.
    QJsonValue write(const StationProfile &profile) const;
};

std::span<const ProfileField> ProfileFields();
// The row of a key ("grace"); nullptr when there is none.
const ProfileField *ProfileFieldNamed(QStringView key);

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
