#pragma once

#include "boardnumbers.h"
#include "flashrecord.h"
#include "image.h"
#include "imageformat.h"
#include "outcome.h"
#include "recordslocation.h"
#include "resulthook.h"
#include "slotcycle.h"
#include "stationloop.h"
#include "stationsettings.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace quillmar {

// Where a run's records go (or are read).
struct RecordsChoice
{
    RecordsLocation location; // Kind::None: no records
    // Named rather than the default: a store someone asked for that cannot
    // be opened refuses the run.
    bool asked = false;
};

// Where a front end was told the records go.
struct RecordsAsk
{
    bool none = false;            // told to keep none
    std::optional<QString> named; // a file or a postgresql:// URI
    QString namedBy;              // what a refusal calls the place it was named ("--records")
    QString relativeTo;           // the folder a relative file name is read from; empty: as given
};

// Told none: none; else the named store, else the environment's
// QUILLMAR_RECORDS (environment: its value, nullopt when unset; empty counts
// as unset, and "none" means no records), else the default file. The refusal
// text when a location is not understood (never with its password).
std::variant<RecordsChoice, QString> ChooseRecords(const RecordsAsk &ask, const std::optional<QString> &environment);

// Why a run cannot start, and the outcome its one result reports.
struct RunRefusal
{
    QString text;
    UpdateOutcome outcome = UpdateOutcome::NoImage;
};

// The flash address for a load: the file's own unless one was given (called
// givenName in the refusal); when both are there they must be equal.
std::variant<quint32, QString> ResolveStartAddress(std::optional<quint32> fromFile, std::optional<quint32> given,
                                                   quint32 fallback, const QString &givenName);

// An image as loaded for a run.
struct LoadedImage
{
    std::shared_ptr<const Image> image;
    QString path; // as given to the load
    ImageFormat format = ImageFormat::Bin;
    std::optional<quint32> ownAddress; // a converted file's own start address

    // Of the bytes sent, as the records and a pin know the image.
    QString sha256() const { return Sha256Hex(QByteArrayView(image->data(), qsizetype(image->ImageSize))); }
};

// How a front end was told to number boards.
struct NumberingAsk
{
    NumberPlace place;
    QString pool;                 // empty: the image file's name
    std::optional<quint64> first; // a new pool's first number; none: a pool that is missing starts at 1
};

// What a front end asks of a station run.
struct RunAsk
{
    LoadedImage image;
    std::optional<quint32> address; // given, else the image's own or the default
    QString addressName;            // what a refusal calls the given address
    StationSettings station;
    std::chrono::milliseconds gap = LoopSettings::kDefaultGap;
    bool triggered = false;
    SlotChoice choice;    // which adapters
    QString operatorName; // empty: the login name
    std::optional<NumberingAsk> numbering;
    std::optional<QString> pinnedSha256; // lower-case hex: only this image may run
    // The result hook, its program checked already (CheckHookProgram); none:
    // no hook. Its image SHA-256 is the plan's to fill in.
    std::optional<HookSettings> hook;
    QString stationName; // empty: the host name
};

// One station run, the same whichever front end asked for it.
struct RunPlan
{
    std::shared_ptr<const Image> image;
    quint32 startAddress = 0;
    StationSettings station;
    std::chrono::milliseconds gap = LoopSettings::kDefaultGap;
    bool triggered = false;
    SlotChoice choice; // which adapters
    RecordsChoice records;
    FlashRecord base; // what every record of the run shares
    // Boards numbered from a pool in the records; PreparePool before the run.
    std::optional<BoardNumbering> numbering;
    std::optional<quint64> numberFirst;
    std::optional<HookSettings> hook;

    LoopSettings loop() const
    {
        return LoopSettings{.image = *image,
                            .startAddress = startAddress,
                            .station = station,
                            .target = 0,
                            .gap = gap,
                            .triggered = triggered,
                            .numbering = numbering};
    }

    // The base of a loop slot's records: the slot is named as the loop names
    // it, and a name that is one of the profile's labels is the label a
    // person knows the slot by (else the record finds the slot's socket).
    FlashRecord baseOf(const QString &slot) const;
};

// "image img.bin has SHA-256 88f71e14…, not the pinned a0edaf01…": each hash
// by its first eight digits, enough for a person to tell two apart.
QString PinnedImageRefusal(const QString &path, const QString &sha256, const QString &pinned);

// The plan, or why the run cannot start: an image other than the pinned one, an address that disagrees with the
// image's own, an image that runs past the end of the address space, a place
// for the boards' numbers that the image does not keep free, or numbers
// without records to take them from.
std::variant<RunPlan, RunRefusal> MakeRunPlan(const RunAsk &ask, const RecordsChoice &records);

} // namespace quillmar
