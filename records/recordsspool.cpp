/*
 * Moves spooled records to their server, either between two open stores or, starting from a path,
 * by opening the spool and the server itself.
 */
#include "recordsspool.h"

#include "recordsstore.h"

#include <QFileInfo>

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
    RecordsLocation where;
    where.kind = RecordsLocation::Kind::Sqlite;
    where.path = delivery.path;
    RecordsStore spool;
    // Looked at read-only first, so that an empty spool costs no connection to the server.
    if (!spool.openForReading(where, &delivery.why))
        return delivery;
    const auto waiting = spool.history({}, &delivery.why);
    if (!waiting || waiting->isEmpty())
        return delivery;
    delivery.waiting = waiting->size();
    spool.close();
    RecordsStore target;
    if (!target.open(server, &delivery.why))
        return delivery;
    if (!spool.open(where, &delivery.why))
        return delivery;
    const SpoolSending sending = SendSpooled(spool, target);
    delivery.sent = sending.sent;
    delivery.why = sending.error;
    return delivery;
}

} // namespace quillmar
