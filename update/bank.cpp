#include "bank.h"

#include "bootsession.h"
#include "loglines.h"
#include "outputs.h"
#include "protocol.h"

#include <algorithm>

namespace quillmar {

void SendBank(BootSession &session, quint32 bankAddress, quint32 length, const quint8 *bankBytes, quint8 bankIndex,
              qint32 &sectorNumber)
{
    const quint8 target = session.target();
    Outputs &out = session.out();

    BootFrame begin = BootFrame::bankBegin(target, bankIndex, bankAddress, length);
    if (!session.Transact(begin)) {
        out.LogLine(LogOf(LogCode::BankNotSent));
        return;
    }

    // A final frame shorter than ChunkSize tells the boot loader the bank is
    // complete, so a length that is a multiple of it ends with an empty frame.
    quint32 offset = 0;
    for (;;) {
        const quint32 n = std::min(ChunkSize, length - offset);
        BootFrame data = BootFrame::bankData(target, bankIndex, offset, bankBytes + offset, quint8(n));
        if (!session.Transact(data)) {
            out.dataFrameLost(sectorNumber, bankAddress, offset);
            return;
        }
        offset += ChunkSize;
        out.advance(qint32(ChunkSize));
        if (n < ChunkSize)
            break;
    }

    BootFrame end = BootFrame::bankEnd(target, bankIndex);
    if (!session.Transact(end)) {
        out.LogLine(LogOf(LogCode::BankNotSent));
        return;
    }

    out.LogLine(BankCommittedLine(sectorNumber, bankAddress));
    ++sectorNumber;
}

} // namespace quillmar
