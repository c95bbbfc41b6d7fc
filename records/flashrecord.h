#pragma once

#include "outcome.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <span>

namespace quillmar {

// The outcome words a record carries besides the UpdateOutcome words: an
// update under way, and one whose run ended (killed, power lost) before it
// could say how the update went.
inline constexpr QLatin1StringView kOutcomeStarted("started");
inline constexpr QLatin1StringView kOutcomeInterrupted("interrupted");

// One update attempt on the record. Each field is one column of the `records`
// table (named in the comment); the column names are stable, since line
// databases are queried by hand and by other tools.
struct FlashRecord
{
    QString id;                       // id: a UUID, the record's key everywhere (spool and server)
    QString station;                  // station: the host name
    QString slot;                     // slot: the adapter's by-path link, else the port
    QString port;                     // port: ttyACM0, or the device as given
    QString adapterSerial;            // adapter_serial: the adapter's USB serial number
    int boardNumber = 0;              // board_number: the board's place in the run, from 1
    QString boardId;                  // board_id: as the trigger gave it, else empty
    QString operatorName;             // operator: who ran it
    QString imagePath;                // image_path
    qint64 imageSize = 0;             // image_size: bytes sent
    quint16 imageCrc = 0;             // image_crc: the CRC-16 as sent to the device
    QString imageSha256;              // image_sha256: lower-case hex of the bytes sent
    quint32 startAddress = 0;         // start_address
    QString format;                   // format: bin, ihex, srec (--format's words)
    QString pace;                     // pace: the reply pacing
    int graceMs = 0;                  // grace_ms
    int retries = 0;                  // retries: as allowed
    int attempt = 1;                  // attempt: this attempt's number, from 1
    QString outcome{kOutcomeStarted}; // outcome: an UpdateOutcome word, "started" or "interrupted"
    bool ok = false;                  // ok: the device confirmed the CRC
    QDateTime started;                // started_at: UTC, ISO 8601 with milliseconds
    QDateTime ended;                  // ended_at: the same; null while started or when interrupted
    double seconds = 0;               // seconds: the attempt's duration
    QString toolVersion;              // tool_version
    // Added with the second schema version, to tell a killed run's records
    // from those of a run still going on the same host.
    qint64 pid = 0; // pid: the writing process
    QString bootId; // boot_id: the kernel's boot id when it was written
    // Added with the third schema version, so that a record says which slot a
    // person means and why an attempt failed without the station's terminal.
    QString slotLabel; // slot_label: the profile's label, else the USB socket, else the port
    QString detail;    // detail: a failed attempt's cause in one line; empty when flashed
    QString log;       // log: the attempt's log lines, RecordLogText's form
    // Added with the fourth schema version: the number the board was given
    // from a number pool, so that a board found by its number leads to its
    // flashing. Stored as BIGINT; pools never give more than INT64_MAX.
    std::optional<quint64> serialNumber; // serial_number: none when the run gives no numbers
    // Added with the fifth schema version: what the station's result hook
    // made of the board's final attempt, written once the hook has ended.
    QString hookStatus; // hook_status: "exit 0", "exit 3", "signal 9", "timed out", "stopped", "not started"
    QString hookDetail; // hook_detail: the first line the hook wrote on stderr, or why it did not start
};

// One line of an attempt's log, and when it came after the attempt's start.
struct RecordLogLine
{
    qint64 offsetMs = 0;
    QString code; // the line's code ("image_loaded"); empty in records written before codes were kept
    QString text;
};

// The log column's form: a line per log line, "+OFFSET ms", its code, a tab,
// its text as the update wrote it ("+1234 ms image_loaded\tКол-во байт = 9"),
// so that it can be told again in another language. Records written before
// codes were kept have none ("+1234 ms\tКол-во байт = 9"). A log line is never
// more than one line, and a line break in one would be the device's doing:
// it is written as \n so that the form stays one line per entry.
QString RecordLogText(const QList<RecordLogLine> &lines);
QList<RecordLogLine> RecordLogLines(const QString &text);

// One column of the records table, everything about it in one place: the
// table's DDL, the insert, the read-back and the JSON and CSV forms all go
// through RecordColumns(), so a new field is one row there, whose `since` is
// the new schema version (kRecordsSchemaVersion) that adds it to the
// databases already made.
struct RecordColumn
{
    const char *name;    // the column's name; JSON and CSV use it too
    const char *sqlType; // as the DDL gives it, constraints included
    // The value stored for the record: times as text, the nullable columns
    // (ended_at, seconds, pid, boot_id, serial_number, hook_*) null when unset, never a null string
    // in the others. JSON and CSV show the same values.
    QVariant (*stored)(const FlashRecord &record);
    // The field set from the stored value.
    void (*read)(FlashRecord &record, const QVariant &value);
    int since = 1; // the schema version that added the column
};

// Every column, in the order of the fields above.
std::span<const RecordColumn> RecordColumns();

// The columns' names, and a record's values for them as stored.
QStringList FlashRecordColumns();
QVariantList FlashRecordValues(const FlashRecord &record);

// A record begun now: a new id, this host, the login name, this process, the
// start time. The caller fills in the adapter, board and image.
FlashRecord NewFlashRecord();

// Ends the record with the outcome, at `ended` (now by default).
void FinishFlashRecord(FlashRecord &record, UpdateOutcome outcome, const QDateTime &ended = {});

// Lower-case hex SHA-256, as stored in image_sha256.
QString Sha256Hex(QByteArrayView bytes);
// A SHA-256 as a person writes it (64 hex digits, either case), as Sha256Hex
// writes it; nothing for anything else.
std::optional<QString> ParseSha256Hex(const QString &text);

// UTC, ISO 8601 with milliseconds ("2026-12-15T21:44:50.123Z"), as stored;
// empty for a null time.
QString RecordTimeText(const QDateTime &time);
QDateTime RecordTimeFromText(const QString &text);

// The name of the user running the tool (the default operator).
QString LoginName();

// This boot's id (/proc/sys/kernel/random/boot_id), empty when unknown.
QString BootId();

} // namespace quillmar
