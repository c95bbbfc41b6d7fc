#pragma once

#include "bootsession.h"
#include "sequence.h"

#include <QtGlobal>

namespace quillmar {

class ByteChannel;
class Clock;

// What one status request outside an update found on the line.
struct BoardProbe
{
    bool answered = false;   // a whole status reply came back
    bool bootLoader = false; // and it says the boot loader is running
    StatusBytes status;      // what it said, when it answered

    // A boot loader just started: running, nothing erased, no verdict, no
    // bank busy.
    bool freshBootLoader() const
    {
        return bootLoader && !(status.BootStatus & (kFlashErased | kCrcMatched)) && status.TransferStatus == 0;
    }
};

// A board keeps its erase (status bit 5) from the moment it reports it until
// it is reset or taken out, so once an attempt has seen it, a whole reply
// with the boot loader running and no erase is another board, or this one
// restarted: either way not the flash the attempt wrote. A retry, which
// starts again from the boot loader's entry, has no such mark until its own
// erase: the board it began on must answer every poll until then.
bool SameBoardPolled(const PolledStatus &poll, bool retry);

// One GetStatus (the 3-byte request and its 100 ms wait, as in an update)
// that belongs to no update: nothing is logged and no status bytes are kept.
// Only a reply of both status bytes counts, so that a stray byte is never
// taken for a board.
BoardProbe ProbeBoard(ByteChannel &port, Clock &clock, quint8 target, LineTiming timing);

} // namespace quillmar
