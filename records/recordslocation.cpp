/*
 * Turns the text that says where records go into a RecordsLocation, and a location back into text
 * fit to show. PostgreSQL URIs are split by libpq itself, after which forms that cannot be passed
 * on are refused. The password stays in its own field, and every text made here for showing has
 * *** in its place. The spool's file name is a hash of the displayed form, so a change to
 * displayText() also changes where a server's waiting records are looked for.
 */
#include "recordslocation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QUrl>

#include <libpq-fe.h>

#include <algorithm>
#include <memory>

namespace quillmar {

namespace {

constexpr QLatin1StringView kRedacted("***");

// A text with the password of a URI's user info ("user:password@", as
// written or decoded) masked.
QString MaskedUserInfo(QString text, const QString &afterScheme)
{
    // The last '@' ends the user info, so a password with a bare '@' is taken whole:
    // "bob:a@b@db/x" gives "bob:a@b". Without an '@' this is empty and nothing gets masked.
    const QString userInfo = afterScheme.left(std::max<qsizetype>(afterScheme.lastIndexOf(QLatin1Char('@')), 0));
    const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return text;
    const QString written = userInfo.mid(colon + 1);
    // The text may hold either form: for p%40ss both p%40ss and p@ss are masked.
    for (const QString &password : {written, QUrl::fromPercentEncoding(written.toUtf8())}) {
        if (!password.isEmpty())
            text.replace(password, kRedacted);
    }
    return text;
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
    // An empty password would match between all characters and scatter masks through the text.
    if (password.isEmpty())
        return text;
    QString out = text;
    out.replace(password, kRedacted);
    // The URI form too, should a percent-encoded password be quoted.
    const QString encoded = QString::fromUtf8(QUrl::toPercentEncoding(password));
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

    // libpq splits and checks the URI as it will read it when connecting.
    char *why = nullptr;
    // The pointer frees libpq's option array on each return below; the message in why is a
    // separate allocation, which needs PQfreemem.
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
        PQconninfoParse(text.toUtf8().constData(), &why), PQconninfoFree);
    if (!parsed) {
        // Its word on a bad URI may quote the URI, password and all.
        *error = QStringLiteral("records URI: %1").arg(MaskedUserInfo(QString::fromUtf8(why).trimmed(), rest));
        PQfreemem(why);
        return std::nullopt;
    }
    QString portText;
    for (const PQconninfoOption *o = parsed.get(); o->keyword != nullptr; ++o) {
        // libpq lists all the keywords it knows; a null value is one the URI did not give, so the
        // field keeps its default, such as port -1.
        if (o->val == nullptr)
            continue;
        const QString key = QString::fromUtf8(o->keyword);
        const QString value = QString::fromUtf8(o->val);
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
        else if (value.contains(QLatin1Char(';')) || value.contains(QLatin1Char(' '))) {
            // The driver joins its options with ';' into a libpq string.
            *error = QStringLiteral("records URI: parameter %1 cannot be passed on").arg(key);
            return std::nullopt;
        } else
            location.options << key + QLatin1Char('=') + value;
    }
    if (location.host.contains(QLatin1Char(','))) {
        *error = QStringLiteral("records URI: only one host is supported");
        return std::nullopt;
    }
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
    // A relative path counts as unset, since the files would otherwise move with the working
    // directory.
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
    // displayText() would still show ":***" for a password that is set; clearing it gives a server
    // the same spool whether the password comes from the URI or from ~/.pgpass.
    key.password.clear();
    const QByteArray hash = QCryptographicHash::hash(key.displayText().toUtf8(), QCryptographicHash::Sha256);
    return RecordsStateDirectory() + QStringLiteral("/spool-%1.sqlite").arg(QString::fromLatin1(hash.toHex().left(12)));
}

} // namespace quillmar
