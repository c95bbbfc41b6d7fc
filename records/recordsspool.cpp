#include "recordsspool.h"

#include "recordsstore.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmar {

SpoolSending SendSpooled(RecordsStore &spool, RecordsStore &server)
{
    SpoolSending result;
    const auto spooled = spool.all(&result.error);
    if (!spooled)
        return result;
    result.left = spooled->size();
    for (const FlashRecord &record : *spooled) {
        if (!server.write(record, &result.error)) {
            // With five records spooled and the third refused, sent is 2 and left is 3.
            result.serverFailed = true;
            return result;
        }
        QString ignored;
        // A failed removal still counts as sent: the record stays in the file, and sending it
        // again adds no second row.
        spool.removeSent(record, &ignored);
        ++result.sent;
        --result.left;
    }
    return result;
}

SpoolDelivery DeliverSpool(const RecordsLocation &server, const QString &spoolPath)
{
    SpoolDelivery delivery;
    delivery.path = spoolPath.isEmpty() ? DefaultSpoolPath(server) : spoolPath;
    if (!QFileInfo::exists(delivery.path))
        return delivery;
    // flock() and SQLite's own (fcntl) locks on the file do not meet: this
    // one orders the deliveries alone. A stop ends a wait here with the
    // process (--history holds nothing else).
    const int fd = ::open(QFile::encodeName(delivery.path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd >= 0 && ::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct Closed
    {
        int fd;
        ~Closed()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closed{fd};
    RecordsLocation where;
    where.kind = RecordsLocation::Kind::Sqlite;
    where.path = delivery.path;
    RecordsStore spool;
    if (!spool.openForReading(where, &delivery.why))
        return delivery;
    const auto waiting = spool.history({}, &delivery.why);
    if (!waiting || waiting->isEmpty())
        return delivery;
    delivery.waiting = delivery.left = waiting->size();
    spool.close();
    RecordsStore target;
    if (!target.open(server, &delivery.why))
        return delivery;
    if (!spool.open(where, &delivery.why))
        return delivery;
    const SpoolSending sending = SendSpooled(spool, target);
    delivery.sent = sending.sent;
    delivery.why = sending.error;
    // What is left is counted, not worked out: a record another writer
    // changed while it was sent stays for the next delivery.
    QString unread;
    const auto after = spool.all(&unread);
    delivery.left = after ? after->size() : sending.left;
    if (delivery.left > 0 && delivery.why.isEmpty())
        delivery.why = unread.isEmpty() ? QStringLiteral("changed by another run while being sent") : unread;
    return delivery;
}

} // namespace quillmar
