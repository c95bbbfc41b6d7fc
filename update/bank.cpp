#include "bank.h"

#include "outputs.h"
#include "protocol.h"

#include <algorithm>

void SendBank(BootLink &link, quint32 bankAddress, quint32 length, const quint8 *bankBytes,
              quint8 bankIndex, qint32 &sectorNumber)
{
    const quint8 target = link.target();
    Outputs &out = link.out();

    BootFrame begin = BootFrame::bankBegin(target, bankIndex, bankAddress, length);
    if (!link.Transact(begin)) {
        out.LogLine(QStringLiteral("Параметры для банка не переданы"));
        return;
    }

    // A final frame shorter than ChunkSize tells the boot loader the bank is
    // complete, so a length that is a multiple of it ends with an empty frame.
    quint32 offset = 0;
    for (;;) {
        const quint32 n = std::min(ChunkSize, length - offset);
        BootFrame data = BootFrame::bankData(target, bankIndex, offset, bankBytes + offset, quint8(n));
        if (!link.Transact(data))
            return;
        offset += ChunkSize;
        out.Advance(qint32(ChunkSize));
        if (n < ChunkSize)
            break;
    }

    BootFrame end = BootFrame::bankEnd(target, bankIndex);
    if (!link.Transact(end)) {
        out.LogLine(QStringLiteral("Параметры для банка не переданы"));
        return;
    }

    out.LogLine(QStringLiteral("Сектор %1  Адрес 0x%2")
                    .arg(sectorNumber)
                    .arg(QString::number(bankAddress, 16).toUpper()));
    ++sectorNumber;
}
