#pragma once

#include <QString>

#include <chrono>

class QSqlDatabase;
class QSqlError;

namespace quillmar {

// The records table's schema, the same SQL for SQLite and PostgreSQL.
//
// records_schema holds one row per version applied. Version 1 is the record
// as first designed; version 2 adds pid and boot_id, which telling a killed
// run's started records from a live run's needs on a server several
// stations share; version 3 adds slot_label, detail and log, so that a
// record says which slot a person means and why an attempt failed, and the
// index the summary counts boards from; version 4 adds serial_number (the
// number a board was given, indexed so that a board is found by it) and the
// table number_pools, one row per named pool holding the number it gives
// next, from which every station sharing the database takes; version 5 adds
// hook_status and hook_detail, what a result hook made of a board; version 6
// adds records_summary, the index that holds every column the summary reads,
// so that it never reads the table (nor the logs in it). Later versions
// only ever add columns, tables and indexes, so an older tool still writes
// to a newer database.
inline constexpr int kRecordsSchemaVersion = 6;

// How long a migration on a server may take, past every write's limits: an
// index built over a line's records takes seconds a million of them (3 s
// here), and another station opening the store meanwhile waits for it.
inline constexpr std::chrono::seconds kMigrationLimit{120};

// Brings the database up to `target` (creating it on first use), every step
// and its version row in one transaction, holding a lock so that stations
// opening one fresh server at once do it once. False with the reason (the
// driver's error, so that a locked file can be told from a broken one).
bool MigrateRecords(QSqlDatabase &db, int target, QSqlError *error);

// The version the database is at; 0 when it has no records yet, -1 when it
// cannot be read.
int RecordsSchemaVersion(QSqlDatabase &db);

} // namespace quillmar
