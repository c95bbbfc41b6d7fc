#pragma once

#include "recordsday.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillmar {

// Which records a history or summary reads; every field set narrows it.
struct RecordsFilter
{
    QDateTime since;                     // started at or after
    QDateTime until;                     // started before
    QStringList stations;                // station, any of them
    QString boardId;                     // board_id exactly
    std::optional<int> boardNumber;      // board_number ("#3" on the command line)
    QString idPrefix;                    // id, or its beginning
    QString imagePath;                   // image_path exactly
    std::optional<quint16> imageCrc;     // image_crc
    QString imageSha256;                 // image_sha256 (lower-case hex)
    std::optional<quint64> serialNumber; // serial_number: the number the board was given
    int limit = -1;                      // history only: at most this many, newest first
    // This station's started records whose run is gone read as interrupted,
    // as markInterrupted() would mark them, without writing anything.
    QString goneRunsOf;
};

// What a summary groups by, in the order given (--by day,station); the
// columns each stands for are SummaryKeyRows()'.
enum class SummaryKey { Day, Station, Slot, Operator, Image };
using SummaryGrouping = QList<SummaryKey>;
// Without --by: per day and image.
inline const SummaryGrouping kDefaultGrouping{SummaryKey::Day, SummaryKey::Image};

// How a summary is cut: its keys, and the clock its days are read on.
struct SummaryShape
{
    SummaryGrouping by = kDefaultGrouping;
    DayClock clock = DayClock::Utc;
};

// A local calendar day as the records' UTC times bound it, [start, end): the
// day a station's screen and the local-time summary count. Midnight that a
// change of clocks skips is the first moment of the day that exists.
struct DaySpan
{
    QDateTime start;
    QDateTime end;
};

inline DaySpan LocalDaySpan(QDate day)
{
    return DaySpan{.start = day.startOfDay().toUTC(), .end = day.addDays(1).startOfDay().toUTC()};
}

// One slot's boards of one day, counted by board as SummaryRow says: passed,
// flashed in the end; failed, every attempt ended and none flashed. A board
// whose only attempt is still running is neither.
struct SlotDayCount
{
    qint64 passed = 0;
    qint64 failed = 0;

    friend bool operator==(const SlotDayCount &, const SlotDayCount &) = default;
};

// One line of the summary: a day and an image (or the keys of its grouping:
// the others stay empty), counted by board. A
// board is the board id its trigger gave, wherever and however often it was
// flashed; without one, the board's number in its run, the run being the
// process that wrote the record (station, boot id, pid), since a retry is
// another attempt of the same board and a new run a new board. A record
// without a pid (first schema version) is a board of its own. A day counts
// the boards worked on that day: a board flashed again on another day is a
// board of that day too.
struct SummaryRow
{
    QString day; // YYYY-MM-DD
    QString station;
    QString slot;
    QString operatorName;
    // An image is its bytes (SHA-256) at its start address, shown by the
    // path of its latest record and the CRC-16 of its bytes.
    QString imageSha256;
    quint32 startAddress = 0;
    QString imagePath;
    quint16 imageCrc = 0;
    qint64 boards = 0;
    qint64 passed = 0;    // boards that flashed in the end
    qint64 firstPass = 0; // boards whose first attempt flashed
    qint64 attempts = 0;
    QMap<QString, qint64> outcomes; // of the attempts that did not flash

    qint64 failed() const { return boards - passed; }
    double yield() const { return boards ? double(passed) / double(boards) : 0.0; }
    double firstPassYield() const { return boards ? double(firstPass) / double(boards) : 0.0; }
};

// What a report needs of one attempt, without its log: read for every
// attempt of the period, so kept small.
struct AttemptFacts
{
    QString station;
    QString slot;
    QString slotLabel;
    QDateTime started;
    int attempt = 1;
    QString outcome;
    double seconds = 0;
    QString detail;
    QString imageSha256;
    QString imagePath;
};

} // namespace quillmar
