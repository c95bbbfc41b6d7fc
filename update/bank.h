#pragma once

#include <QtGlobal>

class BootLink;

// Announces one bank, streams it in ChunkSize frames, commits it and logs its
// sector line. Failures are only logged: the caller goes on with the next bank
// and the final CRC check is what catches an incomplete image.
void SendBank(BootLink &link, quint32 bankAddress, quint32 length, const quint8 *bankBytes,
              quint8 bankIndex, qint32 &sectorNumber);
