/*
 * Parses a records argument into a RecordsLocation, writes one back as text without its password,
 * and derives the default file paths. A server's spool file is named from a hash of its display
 * text, so a change to the form displayText() gives also changes which spool file belongs to a
 * server.
 */
#include "recordslocation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QUrl>

namespace quillmar {

namespace {

constexpr QLatin1StringView kRedacted("***");

// Only %XX sequences are decoded; a '+' stays a plus. Callers split at the separators first and
// decode the parts afterwards, so an encoded separator such as %40 never splits anything.
QString Decoded(const QString &part)
{
    return QUrl::fromPercentEncoding(part.toUtf8());
}

} // namespace

QString RecordsLocation::displayText() const
{
    switch (kind) {
    case Kind::None:
        return QStringLiteral("none");
    case Kind::Sqlite:
        return path;
    case Kind::Postgres:
        break;
    }
    QString uri = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        uri += user + (password.isEmpty() ? QString() : QString(QLatin1Char(':') + kRedacted)) + QLatin1Char('@');
    if (!host.startsWith(QLatin1Char('/')))
        uri += host;
    if (port != -1)
        uri += QLatin1Char(':') + QString::number(port);
    uri += QLatin1Char('/') + database;
    QStringList query = options;
    if (host.startsWith(QLatin1Char('/')))
        query.prepend(QStringLiteral("host=") + host);
    if (!query.isEmpty())
        uri += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return uri;
}

QString RecordsLocation::redacted(const QString &text) const
{
    // Needed because QString::replace() with an empty search text would insert the stars around
    // every character.
    if (password.isEmpty())
        return text;
    QString out = text;
    out.replace(password, kRedacted);
    // The URI form too, should a percent-encoded password be quoted.
    const QString encoded = QString::fromUtf8(QUrl::toPercentEncoding(password));
    // A password "p@ss" is quoted in a URI as "p%40ss", which the first replacement does not
    // match. When encoding changes nothing, that replacement has already done the work.
    if (encoded != password)
        out.replace(encoded, kRedacted);
    return out;
}

std::optional<RecordsLocation> ParseRecordsLocation(const QString &text, QString *error)
{
    RecordsLocation location;
    QString rest;
    for (const auto scheme : {QLatin1StringView("postgresql://"), QLatin1StringView("postgres://")}) {
        if (text.startsWith(scheme))
            rest = text.mid(scheme.size());
    }
    if (rest.isNull() && !text.contains(QLatin1String("://"))) {
        if (text.isEmpty()) {
            *error = QStringLiteral("no records file given");
            return std::nullopt;
        }
        location.kind = RecordsLocation::Kind::Sqlite;
        location.path = text;
        return location;
    }
    if (rest.isNull()) {
        *error = QStringLiteral("records URI: only postgresql:// is understood");
        return std::nullopt;
    }
    location.kind = RecordsLocation::Kind::Postgres;

    // postgresql://[user[:password]@][host][:port][/dbname][?param=value&...]
    const qsizetype queryAt = rest.indexOf(QLatin1Char('?'));
    // The query is cut off before the path is looked for, as a value such as host=/run/postgresql
    // has slashes of its own.
    const QString query = queryAt < 0 ? QString() : rest.mid(queryAt + 1);
    rest.truncate(queryAt < 0 ? rest.size() : queryAt);
    const qsizetype pathAt = rest.indexOf(QLatin1Char('/'));
    location.database = pathAt < 0 ? QString() : Decoded(rest.mid(pathAt + 1));
    QString authority = rest.left(pathAt < 0 ? rest.size() : pathAt);
    // The last '@' ends the user part and the first ':' in it ends the name, so "ann:p@ss:1@db"
    // gives user ann, password "p@ss:1" and host db.
    if (const qsizetype at = authority.lastIndexOf(QLatin1Char('@')); at >= 0) {
        const QString userInfo = authority.left(at);
        authority = authority.mid(at + 1);
        const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
        location.user = Decoded(userInfo.left(colon < 0 ? userInfo.size() : colon));
        if (colon >= 0)
            location.password = Decoded(userInfo.mid(colon + 1));
    }
    QString portText;
    // An IPv6 address has colons itself, so the port is looked for only behind the bracket:
    // "[::1]:5433" gives host "::1" and port 5433.
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) {
            *error = QStringLiteral("records URI: unclosed [ in the host");
            return std::nullopt;
        }
        location.host = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        if (after.startsWith(QLatin1Char(':')))
            portText = after.mid(1);
    } else {
        const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
        location.host = Decoded(authority.left(colon < 0 ? authority.size() : colon));
        if (colon >= 0)
            portText = authority.mid(colon + 1);
    }
    if (location.host.contains(QLatin1Char(','))) {
        *error = QStringLiteral("records URI: only one host is supported");
        return std::nullopt;
    }

    // Parameters are applied after the authority and path, so they override them, and the last of
    // several wins. The port is kept as text until the loop is done, so that both sources pass the
    // same range check.
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString key = Decoded(pair.left(eq < 0 ? pair.size() : eq));
        const QString value = eq < 0 ? QString() : Decoded(pair.mid(eq + 1));
        if (key == QLatin1String("host"))
            location.host = value;
        else if (key == QLatin1String("port"))
            portText = value;
        else if (key == QLatin1String("user"))
            location.user = value;
        else if (key == QLatin1String("password"))
            location.password = value;
        else if (key == QLatin1String("dbname"))
            location.database = value;
        else if (value.contains(QLatin1Char(';')) || value.contains(QLatin1Char(' ')) || key.isEmpty()) {
            // The driver joins its options with ';' into a libpq string.
            *error = QStringLiteral("records URI: parameter %1 cannot be passed on").arg(key);
            return std::nullopt;
        } else
            location.options << key + QLatin1Char('=') + value;
    }
    // No port text, as in "db" or "db:", leaves the port at -1, which displayText() leaves out.
    if (!portText.isEmpty()) {
        bool ok = false;
        location.port = portText.toInt(&ok);
        if (!ok || location.port <= 0 || location.port > 65535) {
            *error = QStringLiteral("records URI: bad port %1").arg(portText);
            return std::nullopt;
        }
    }
    return location;
}

QString RecordsStateDirectory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative value would make the directory depend on where the tool was started, so it counts
    // as unset.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/quillmar");
}

QString DefaultRecordsPath()
{
    return RecordsStateDirectory() + QStringLiteral("/records.sqlite");
}

QString DefaultSpoolPath(const RecordsLocation &server)
{
    RecordsLocation key = server;
    // The password is cleared before hashing, so that a changed password still leads to the same
    // spool and the records waiting in it. Another user, host, port, database or option gives
    // another file.
    key.password.clear();
    const QByteArray hash = QCryptographicHash::hash(key.displayText().toUtf8(), QCryptographicHash::Sha256);
    return RecordsStateDirectory() + QStringLiteral("/spool-%1.sqlite").arg(QString::fromLatin1(hash.toHex().left(12)));
}

} // namespace quillmar
