#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

namespace quillmar {

// Which records a history or summary reads; every field set narrows it.
struct RecordsFilter
{
    QDateTime since;                 // started at or after
    QString boardId;                 // board_id exactly
    QString imagePath;               // image_path exactly
    std::optional<quint16> imageCrc; // image_crc
    QString imageSha256;             // image_sha256 (lower-case hex)
    int limit = -1;                  // history only: at most this many, newest first
    // This station's started records whose run is gone read as interrupted,
    // as markInterrupted() would mark them, without writing anything.
    QString goneRunsOf;
};

// One line of the summary: a day (UTC) and an image, with the count of each
// outcome word.
struct SummaryRow
{
    QString day; // YYYY-MM-DD
    QString imagePath;
    quint16 imageCrc = 0;
    QMap<QString, qint64> outcomes;
    qint64 total = 0;
    qint64 passed = 0; // ok (flashed)

    double passRate() const { return total ? double(passed) / double(total) : 0.0; }
};

} // namespace quillmar
