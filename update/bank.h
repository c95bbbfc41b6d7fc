#pragma once

#include <QtGlobal>

namespace quillmar {

class BootSession;

// Announces one bank, streams it in ChunkSize frames, commits it and logs its
// sector line. An unanswered announcement or commit is logged; an unanswered
// data frame ends the bank without a log line (the outputs are told of it
// apart from the log). Either way the caller goes on with the next bank, and
// the final CRC check is what catches an incomplete image.
void SendBank(BootSession &session, quint32 bankAddress, quint32 length, const quint8 *bankBytes, quint8 bankIndex,
              qint32 &sectorNumber);

} // namespace quillmar
