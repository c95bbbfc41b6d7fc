#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quillmar {

// Where the records go: an SQLite file, a PostgreSQL server, or nowhere.
struct RecordsLocation
{
    enum class Kind { None, Sqlite, Postgres };
    Kind kind = Kind::None;

    QString path; // Sqlite: the file

    // Postgres: the parts of the libpq URI, as the QPSQL driver takes them.
    // An empty host leaves libpq's default (its Unix socket); a host starting
    // with '/' is a socket directory. An empty password leaves it to libpq
    // (~/.pgpass, PGPASSFILE).
    QString host;
    int port = -1;
    QString user;
    QString password;
    QString database;
    QStringList options; // further URI parameters, "key=value", for libpq

    // The location as a person may see it: the path, or the URI with any
    // password replaced by "***".
    QString displayText() const;

    // `text` with the password (when there is one) replaced by "***": for
    // every error text that may quote a connection string.
    QString redacted(const QString &text) const;
};

// "postgresql://" or "postgres://" URIs name a server; anything else is a
// file path. Nullopt with the reason (never the password) when a URI is not
// understood.
std::optional<RecordsLocation> ParseRecordsLocation(const QString &text, QString *error);

// $XDG_STATE_HOME/quillmar, else ~/.local/state/quillmar.
QString RecordsStateDirectory();

// The default records file: records.sqlite in the state directory.
QString DefaultRecordsPath();

// The local spool for a server's records while it cannot be reached: one file
// per server, so that a spool is only ever sent where it was meant to go.
QString DefaultSpoolPath(const RecordsLocation &server);

} // namespace quillmar
