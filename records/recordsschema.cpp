#include "recordsschema.h"

#include "flashrecord.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <array>
#include <span>

namespace quillmar {

namespace {

// The indexes each version makes, after its columns.
constexpr std::array<const char *, 4> kIndexes1 = {
    // --since and the newest-first order; the summary reads only this index
    // (day, image, outcome), never the table.
    "CREATE INDEX IF NOT EXISTS records_started ON records (started_at, image_path, image_crc, outcome)",
    "CREATE INDEX IF NOT EXISTS records_board ON records (board_id)",
    "CREATE INDEX IF NOT EXISTS records_image ON records (image_crc)",
    "CREATE INDEX IF NOT EXISTS records_open ON records (outcome, station)",
};

// The summary counts boards: its attempts grouped by board are read from
// this index alone, never from the table and its logs.
constexpr std::array<const char *, 1> kIndexes3 = {
    "CREATE INDEX IF NOT EXISTS records_boards ON records (started_at, image_path, image_crc, board_id, station,"
    " boot_id, pid, board_number, outcome, id)",
};

// A board is looked up by the number it was given.
constexpr std::array<const char *, 1> kIndexes4 = {
    "CREATE INDEX IF NOT EXISTS records_serial ON records (serial_number)",
};

// The summary groups an image by its bytes (image_sha256, start_address),
// which records_boards lacks, and by any of the station, slot and operator:
// with every column it reads in one index, it reads neither the table nor
// the logs there. Newest first for --since, as records_started.
constexpr std::array<const char *, 1> kIndexes6 = {
    "CREATE INDEX IF NOT EXISTS records_summary ON records (started_at, image_sha256, start_address, image_path,"
    " image_crc, station, slot, operator, board_id, boot_id, pid, board_number, outcome, id)",
};

std::span<const char *const> IndexesOf(int version)
{
    switch (version) {
    case 1:
        return kIndexes1;
    case 3:
        return kIndexes3;
    case 4:
        return kIndexes4;
    case 6:
        return kIndexes6;
    default:
        return {};
    }
}

// The tables a version makes besides records. A pool's next_number is the
// number it gives next; RecordsStore::takeNumber moves it on in the same
// statement that reads it.
constexpr std::array<const char *, 1> kTables4 = {
    "CREATE TABLE IF NOT EXISTS number_pools (name TEXT PRIMARY KEY, next_number BIGINT NOT NULL, created_at TEXT)",
};

std::span<const char *const> TablesOf(int version)
{
    return version == 4 ? std::span<const char *const>(kTables4) : std::span<const char *const>();
}

// The DDL of a version, in order: version 1 makes the table with its
// columns, every later one adds its own, then the version's other tables and
// its indexes. The
// text is exactly what earlier tools ran, so that every database, whichever
// tool made it, has the same schema.
QStringList StepsOf(int version)
{
    QStringList columns;
    for (const RecordColumn &column : RecordColumns()) {
        if (column.since == version)
            columns << QStringLiteral("%1 %2").arg(QLatin1String(column.name), QLatin1String(column.sqlType));
    }
    QStringList steps;
    if (version == 1) {
        steps << QStringLiteral("CREATE TABLE IF NOT EXISTS records ( %1)").arg(columns.join(QStringLiteral(", ")));
    } else {
        for (const QString &column : columns)
            steps << QStringLiteral("ALTER TABLE records ADD COLUMN ") + column;
    }
    for (const char *table : TablesOf(version))
        steps << QString::fromLatin1(table);
    for (const char *index : IndexesOf(version))
        steps << QString::fromLatin1(index);
    return steps;
}

bool IsPostgres(const QSqlDatabase &db)
{
    return db.driver()->dbmsType() == QSqlDriver::PostgreSQL;
}

bool Run(QSqlDatabase &db, const QString &sql, QSqlError *error)
{
    QSqlQuery query(db);
    if (query.exec(sql))
        return true;
    *error = query.lastError();
    return false;
}

// PostgreSQL: the records as SQL dashboards want them, the two times as
// timestamptz and every other column as stored, of the columns a version
// has. The table stays as it is, for stations not yet upgraded to write to.
// CREATE OR REPLACE VIEW may only add columns at the end, which is where a
// later version's columns are.
QString TypedViewOf(int version)
{
    QStringList columns;
    for (const RecordColumn &column : RecordColumns()) {
        if (column.since > version)
            continue;
        const QLatin1String name(column.name);
        if (name == QLatin1String("started_at") || name == QLatin1String("ended_at"))
            columns << QStringLiteral("NULLIF(%1, '')::timestamptz AS %1").arg(name);
        else
            columns << name;
    }
    return QStringLiteral("CREATE OR REPLACE VIEW records_typed AS SELECT %1 FROM records")
        .arg(columns.join(QStringLiteral(", ")));
}

bool HasTypedView(QSqlDatabase &db)
{
    QSqlQuery query(db);
    return query.exec(QStringLiteral("SELECT to_regclass('records_typed') IS NOT NULL")) && query.next()
        && query.value(0).toBool();
}

} // namespace

int RecordsSchemaVersion(QSqlDatabase &db)
{
    if (!db.tables().contains(QStringLiteral("records_schema")))
        return 0;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT MAX(version) FROM records_schema")) || !query.next())
        return -1;
    return query.value(0).toInt();
}

bool MigrateRecords(QSqlDatabase &db, int target, QSqlError *error)
{
    // SQLite: take the write lock at BEGIN, not at the first write, so that
    // two openers cannot both read version 0. PostgreSQL: a lock held to the
    // end of the transaction (its key is "QMRECSCH" in ASCII).
    // A store already at the version needs no write lock to open: another
    // program writing to it at the moment does not keep it from opening.
    // A server's view is made where it is missing (a database of a tool
    // before it), under the same lock, without a version of its own.
    const bool postgres = IsPostgres(db);
    if (RecordsSchemaVersion(db) >= target && (!postgres || HasTypedView(db)))
        return true;
    if (!Run(db, postgres ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    auto fail = [&] {
        QSqlError ignored;
        Run(db, QStringLiteral("ROLLBACK"), &ignored);
        return false;
    };
    const QString limit = QString::number(std::chrono::milliseconds(kMigrationLimit).count());
    if (postgres
        && (!Run(db, QStringLiteral("SET LOCAL statement_timeout = ") + limit, error)
            || !Run(db, QStringLiteral("SET LOCAL lock_timeout = ") + limit, error)
            || !Run(db, QStringLiteral("SELECT pg_advisory_xact_lock(5867432155870299976)"), error)))
        return fail();
    if (!Run(db,
             QStringLiteral("CREATE TABLE IF NOT EXISTS records_schema (version INTEGER NOT NULL, applied_at TEXT)"),
             error))
        return fail();
    QSqlQuery current(db);
    if (!current.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM records_schema")) || !current.next()) {
        *error = current.lastError();
        return fail();
    }
    const int from = current.value(0).toInt();
    current.finish();
    for (int version = from + 1; version <= target; ++version) {
        for (const QString &step : StepsOf(version)) {
            if (!Run(db, step, error))
                return fail();
        }
        if (postgres && !Run(db, TypedViewOf(version), error))
            return fail();
        QSqlQuery mark(db);
        mark.prepare(QStringLiteral("INSERT INTO records_schema (version, applied_at) VALUES (?, ?)"));
        mark.addBindValue(version);
        mark.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        if (!mark.exec()) {
            *error = mark.lastError();
            return fail();
        }
    }
    // At the version already, or past it (a later tool's database): the view
    // of the columns this tool knows, should another opener not have made it
    // meanwhile.
    if (postgres && from >= target && !HasTypedView(db) && !Run(db, TypedViewOf(target), error))
        return fail();
    if (!Run(db, QStringLiteral("COMMIT"), error))
        return fail();
    return true;
}

} // namespace quillmar
