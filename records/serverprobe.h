#pragma once

#include "recordslocation.h"

#include <atomic>
#include <chrono>

namespace quillmar {

// Whether a PostgreSQL server is there and answering, asked in a way that
// can be called off: libpq's own connect waits its connect_timeout out
// whatever happens meanwhile, so a server that accepts and then says nothing
// would hold a stop signal up for as long. It stays ours rather than libpq's
// non-blocking connect because Qt's PostgreSQL driver, which the store goes
// through, connects with the blocking PQconnectdb and offers no other way.
enum class ServerProbe {
    Answered, // it answered the first message of the protocol
    Silent,   // it took the connection and said nothing within the limit, or the wait was called off
    Unknown,  // no connection at all (refused, no such host): libpq says why better
};

// Opens a connection to the location's server (its TCP host or Unix socket
// folder, libpq's default socket when none is named), sends the protocol's
// SSL request and waits for its one-byte answer, for at most `limit` and
// only while `calledOff` stays false. The connection is closed before the
// answer is acted on, so the server sees a client that went away unstarted.
ServerProbe ProbeServer(const RecordsLocation &location, std::chrono::milliseconds limit,
                        const std::atomic<bool> &calledOff);

} // namespace quillmar
