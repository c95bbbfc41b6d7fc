#include "bank.h"

#include "bootsession.h"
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
        out.LogLine(QStringLiteral("Параметры для банка не переданы"));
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
        out.LogLine(QStringLiteral("Параметры для банка не переданы"));
        return;
    }

    out.LogLine(
        QStringLiteral("Сектор %1  Адрес 0x%2").arg(sectorNumber).arg(QString::number(bankAddress, 16).toUpper()));
    ++sectorNumber;
}

} // namespace quillmar
