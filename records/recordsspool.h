#pragma once

#include "recordslocation.h"

#include <QString>

namespace quillmar {

class RecordsStore;

// How sending a spool's records on to their server went.
struct SpoolSending
{
    qsizetype sent = 0;        // now on the server, and gone from the spool
    qsizetype left = 0;        // still in the spool
    QString error;             // why not all went; empty when they did
    bool serverFailed = false; // the server failed (else the spool could not be read)
};

// Sends every record in `spool` to `server`, oldest first, each removed from
// the spool once the server has it (unless another writer changed it since),
// so that a record sent twice is there once.
SpoolSending SendSpooled(RecordsStore &spool, RecordsStore &server);

// What a spool left for `server` (by a run that ended while the server was
// away) holds, sent on when the server answers. Nothing is made when there is
// no spool. For --history and --summary, which read where the records are
// meant to be.
// One delivery of a spool at a time (several --history at once would each
// send it, and each say so): the next waits, and finds what the first left.
struct SpoolDelivery
{
    QString path;          // the spool
    qsizetype waiting = 0; // records that were in it
    qsizetype sent = 0;
    qsizetype left = 0; // still in it afterwards
    QString why;        // why those are still waiting; never empty when some are
};
SpoolDelivery DeliverSpool(const RecordsLocation &server, const QString &spoolPath = {});

} // namespace quillmar
