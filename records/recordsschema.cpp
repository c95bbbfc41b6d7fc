#include "recordsschema.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <array>
#include <span>

namespace quillmar {

namespace {

// The DDL of each version, in order. Types are those both SQLite and
// PostgreSQL take; times are ISO 8601 text in UTC, so they sort and compare
// as text in both.
constexpr std::array<const char *, 5> kVersion1 = {
    "CREATE TABLE IF NOT EXISTS records ("
    " id TEXT PRIMARY KEY,"
    " station TEXT NOT NULL,"
    " slot TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " adapter_serial TEXT NOT NULL,"
    " board_number INTEGER NOT NULL,"
    " board_id TEXT NOT NULL,"
    " operator TEXT NOT NULL,"
    " image_path TEXT NOT NULL,"
    " image_size BIGINT NOT NULL,"
    " image_crc INTEGER NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " start_address BIGINT NOT NULL,"
    " format TEXT NOT NULL,"
    " pace TEXT NOT NULL,"
    " grace_ms INTEGER NOT NULL,"
    " retries INTEGER NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " outcome TEXT NOT NULL,"
    " ok BOOLEAN NOT NULL,"
    " started_at TEXT NOT NULL,"
    " ended_at TEXT,"
    " seconds DOUBLE PRECISION,"
    " tool_version TEXT NOT NULL)",
    // --since and the newest-first order; the summary reads only this index
    // (day, image, outcome), never the table.
    "CREATE INDEX IF NOT EXISTS records_started ON records (started_at, image_path, image_crc, outcome)",
    "CREATE INDEX IF NOT EXISTS records_board ON records (board_id)",
    "CREATE INDEX IF NOT EXISTS records_image ON records (image_crc)",
    "CREATE INDEX IF NOT EXISTS records_open ON records (outcome, station)",
};

constexpr std::array<const char *, 2> kVersion2 = {
    "ALTER TABLE records ADD COLUMN pid BIGINT",
    "ALTER TABLE records ADD COLUMN boot_id TEXT",
};

std::span<const char *const> StepsOf(int version)
{
    switch (version) {
    case 1:
        return kVersion1;
    case 2:
        return kVersion2;
    default:
        return {};
    }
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
    if (RecordsSchemaVersion(db) >= target)
        return true;
    const bool postgres = IsPostgres(db);
    if (!Run(db, postgres ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    auto fail = [&] {
        QSqlError ignored;
        Run(db, QStringLiteral("ROLLBACK"), &ignored);
        return false;
    };
    if (postgres && !Run(db, QStringLiteral("SELECT pg_advisory_xact_lock(5867432155870299976)"), error))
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
        for (const char *step : StepsOf(version)) {
            if (!Run(db, QString::fromLatin1(step), error))
                return fail();
        }
        QSqlQuery mark(db);
        mark.prepare(QStringLiteral("INSERT INTO records_schema (version, applied_at) VALUES (?, ?)"));
        mark.addBindValue(version);
        mark.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        if (!mark.exec()) {
            *error = mark.lastError();
            return fail();
        }
    }
    if (!Run(db, QStringLiteral("COMMIT"), error))
        return fail();
    return true;
}

} // namespace quillmar
