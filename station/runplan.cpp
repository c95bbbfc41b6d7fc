/*
 * Settles what a station run will do before it starts. ChooseRecords picks the store for the
 * records, and MakeRunPlan takes that choice with the front end's ask, checks the image, its
 * address and the numbering, and fills in the record that the whole run shares. Refusals come back
 * as values in the variant, and the first check that fails decides which one. RunPlan::baseOf
 * later makes each slot's copy of the shared record.
 */
#include "runplan.h"

#include "printable.h"
#include "startaddress.h"
#include "stationprofile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quillmar {

std::variant<RecordsChoice, QString> ChooseRecords(const RecordsAsk &ask, const std::optional<QString> &environment)
{
    if (ask.none)
        return RecordsChoice{};
    QString text;
    QString from;
    if (ask.named) {
        text = *ask.named;
        from = ask.namedBy;
        // A URI is left alone, and so is an absolute file name, for which QFileInfo ignores the
        // folder. With relativeTo "/srv/line", "runs.db" becomes "/srv/line/runs.db".
        if (!ask.relativeTo.isEmpty() && !text.contains(u"://"))
            text = QFileInfo(QDir(ask.relativeTo), text).filePath();
    } else if (environment && !environment->isEmpty()) {
        // Only the environment gives "none" this meaning; a store named "none" in the ask goes on
        // to be parsed as a location.
        if (*environment == u"none")
            return RecordsChoice{};
        text = *environment;
        from = QStringLiteral("QUILLMAR_RECORDS");
    } else {
        // asked stays false here, which is how the default file is told from a store someone
        // named, be it in the ask or in the environment.
        RecordsChoice choice;
        choice.location.kind = RecordsLocation::Kind::Sqlite;
        choice.location.path = DefaultRecordsPath();
        return choice;
    }
    QString error;
    const auto location = ParseRecordsLocation(text, &error);
    if (!location)
        return QStringLiteral("%1: %2").arg(from, error);
    return RecordsChoice{*location, true};
}

std::variant<quint32, QString> ResolveStartAddress(std::optional<quint32> fromFile, std::optional<quint32> given,
                                                   quint32 fallback, const QString &givenName)
{
    // Two addresses refuse the run only when they differ, so giving the file's own address again
    // does no harm.
    if (fromFile && given && *fromFile != *given)
        return QStringLiteral("%1 0x%2 disagrees with the image's own start address 0x%3")
            .arg(givenName, QString::number(*given, 16).toUpper(), QString::number(*fromFile, 16).toUpper());
    // After the check above the order matters only where one is missing: the given address, then
    // the file's, then the fallback.
    return given.value_or(fromFile.value_or(fallback));
}

QString PinnedImageRefusal(const QString &path, const QString &sha256, const QString &pinned)
{
    return QStringLiteral("image %1 has SHA-256 %2…, not the pinned %3…")
        .arg(Printable(QFileInfo(path).fileName()), sha256.left(8), pinned.left(8));
}

std::variant<RunPlan, RunRefusal> MakeRunPlan(const RunAsk &ask, const RecordsChoice &records)
{
    const Image &image = *ask.image.image;
    // Hashed once and kept, since each call of sha256() goes over the whole image; the pin, the
    // base record and the hook all use this text.
    const QString sha256 = ask.image.sha256();
    // Compared as text, so the pin must be spelt exactly as sha256() spells it, letter case
    // included.
    if (ask.pinnedSha256 && *ask.pinnedSha256 != sha256)
        return RunRefusal{PinnedImageRefusal(ask.image.path, sha256, *ask.pinnedSha256), UpdateOutcome::NoImage};
    const auto address = ResolveStartAddress(ask.image.ownAddress, ask.address, kDefaultStartAddress, ask.addressName);
    if (const auto *disagreement = std::get_if<QString>(&address))
        return RunRefusal{*disagreement, UpdateOutcome::NoImage};
    const quint32 startAddress = std::get<quint32>(address);
    // Needs the resolved address, not the one asked for; an empty text means that the image fits.
    if (const QString beyond = AddressRangeRefusal(startAddress, image.ImageSize); !beyond.isEmpty())
        return RunRefusal{beyond, UpdateOutcome::AddressOverflow};

    std::optional<BoardNumbering> numbering;
    if (ask.numbering) {
        if (records.location.kind == RecordsLocation::Kind::None)
            return RunRefusal{QStringLiteral("--number-at takes each board's number from the records: not without "
                                             "records (--no-records, QUILLMAR_RECORDS=none)"),
                              UpdateOutcome::NoImage};
        if (const QString refusal = NumberPlaceRefusal(image, startAddress, ask.numbering->place); !refusal.isEmpty())
            return RunRefusal{refusal, UpdateOutcome::NoImage};
        // The default pool is the file name without its folder, so a/app.bin and b/app.bin draw
        // from one pool in the same records.
        const QString pool = ask.numbering->pool.isEmpty() ? QFileInfo(ask.image.path).fileName() : ask.numbering->pool;
        numbering = BoardNumbering{ask.numbering->place, pool, records.location};
    }

    // Empty operator and station names leave what NewFlashRecord put there.
    FlashRecord base = NewFlashRecord();
    if (!ask.operatorName.isEmpty())
        base.operatorName = ask.operatorName;
    if (!ask.stationName.isEmpty())
        base.station = ask.stationName;
    base.boardNumber = 1;
    // Absolute, so that records made from different folders agree.
    base.imagePath = QFileInfo(ask.image.path).absoluteFilePath();
    base.imageSize = image.ImageSize;
    base.imageCrc = image.ImageCrc;
    base.imageSha256 = sha256;
    base.startAddress = startAddress;
    base.format = ImageFormatWord(ask.image.format);
    base.pace = PaceWord(ask.station.timing.pace);
    base.graceMs = int(ask.station.timing.grace.count());
    base.retries = ask.station.retries;
    base.toolVersion = QCoreApplication::applicationVersion();

    // The plan shares ownership of the image, so it may outlive the ask. The hook's settings are
    // built anew to carry this image's hash, whatever the ask's held.
    return RunPlan{.image = ask.image.image,
                   .startAddress = startAddress,
                   .station = ask.station,
                   .gap = ask.gap,
                   .triggered = ask.triggered,
                   .choice = ask.choice,
                   .records = records,
                   .base = base,
                   .numbering = numbering,
                   .numberFirst = ask.numbering ? ask.numbering->first : std::nullopt,
                   .hook = ask.hook ? std::optional(HookSettings{
                               .argv = ask.hook->argv, .timeout = ask.hook->timeout, .imageSha256 = base.imageSha256})
                                    : std::nullopt};
}

FlashRecord RunPlan::baseOf(const QString &slot) const
{
    // Works on a copy, so that one slot's label never reaches another's records. Unlabelled
    // profile slots are skipped, and a slot that matches no label keeps the base's slotLabel.
    FlashRecord record = base;
    for (const ProfileSlot &named : choice.named) {
        if (!named.label.isEmpty() && named.label == slot)
            record.slotLabel = slot;
    }
    return record;
}

} // namespace quillmar
