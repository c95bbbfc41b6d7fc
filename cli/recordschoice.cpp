#include "recordschoice.h"

#include "flashrecord.h"
#include "imagefile.h"
#include "printable.h"
#include "silentoutputs.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace quillmar {

std::variant<RecordsChoice, QString> ChooseRecords(const FlashOptions &options,
                                                   const std::optional<QString> &environment)
{
    if (options.noRecords)
        return RecordsChoice{};
    QString text;
    QString from;
    if (options.records) {
        text = *options.records;
        from = QStringLiteral("--records");
    } else if (environment && !environment->isEmpty()) {
        if (*environment == u"none")
            return RecordsChoice{};
        text = *environment;
        from = QStringLiteral("QUILLMAR_RECORDS");
    } else {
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

QString RecordedImagePath(const QString &image)
{
    return QFileInfo(image).absoluteFilePath();
}

std::optional<QString> SetImageFilter(RecordsFilter &filter, const QString &image, ImageFormat format)
{
    const QFileInfo file(image);
    if (file.isFile()) {
        Image loaded;
        SilentOutputs silent; // the load's log lines are not wanted when an image only names records
        const ImageFileLoad load = LoadImageFile(loaded, image, format, silent);
        if (load.error)
            return load.error->describe(image);
        if (loaded.ImageSize == 0 && !load.raw.reason.isEmpty())
            return QStringLiteral("cannot load %1: %2").arg(Printable(image), load.raw.reason);
        filter.imageSha256 = Sha256Hex(QByteArrayView(loaded.data(), qsizetype(loaded.ImageSize)));
        return std::nullopt;
    }
    static const QRegularExpression crc(QStringLiteral("^(?:0[xX])?([0-9A-Fa-f]{1,4})$"));
    if (const QRegularExpressionMatch m = crc.match(image); m.hasMatch()) {
        filter.imageCrc = quint16(m.captured(1).toUInt(nullptr, 16));
        return std::nullopt;
    }
    filter.imagePath = RecordedImagePath(image);
    return std::nullopt;
}

} // namespace quillmar
