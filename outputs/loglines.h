#pragma once

#include "logmessage.h"

#include <QList>
#include <QStringView>

#include <optional>

namespace quillmar {

// Every line the image load and the update write to the log. The source
// texts are the boot loader's documented Russian lines; the code of each is
// a contract for scripts, like the outcome words.
enum class LogCode {
    ImageLoaded,
    ImageCrc,
    ImageTooLarge,
    RecordTextAsBytes,
    ElfAsBytes,
    PortOpened,
    PortClosed,
    BootEntered,
    ParamsSent,
    FlashErased,
    Writing,
    BankCommitted,
    BankNotSent,
    NoReply,
    CrcOk,
    Flashed,
    NoAdapter,
    PortUnavailable,
    BootTimeout,
    ParamsNotAnswered,
    EraseTimeout,
    Slot0Busy,
    Slot1Busy,
    Slot0BusyAtEnd,
    Slot1BusyAtEnd,
    CrcNotAnswered,
    VerdictTimeout,
    CrcFailed,
    BoardNumbered,
    Checked,
    BoardReplaced,
    NumbersUnavailable,
};

// The translation context every log line is looked up in.
inline constexpr char kLogContext[] = "Log";

// A line that shows no value, in the language the run speaks.
LogMessage LogOf(LogCode code);

LogMessage ImageLoadedLine(quint32 bytes);
LogMessage ImageCrcLine(quint16 crc);
// size is the source's length when known, 0 for a stream known only to be
// longer than capacity.
LogMessage ImageTooLargeLine(qint64 size, quint32 capacity);
LogMessage RecordTextAsBytesLine(const QString &formatName);
LogMessage PortOpenedLine(const QString &portName);
LogMessage BankCommittedLine(qint32 sectorNumber, quint32 bankAddress);
// A numbered board's number, where it is in the flash, and the CRC of the
// board's own image, which is what the device checks.
LogMessage BoardNumberedLine(quint64 number, quint32 address, quint16 crc);

QLatin1StringView LogCodeWord(LogCode code);
// The code of a word ("bank_committed"); none for a word no line has.
std::optional<LogCode> LogCodeOfWord(QStringView word);
// The line's text before translation, with its %1 placeholders.
const char *LogSource(LogCode code);
QList<LogCode> AllLogCodes();

// A line written before, told again in the language this process speaks:
// its values read from the written text where one of the line's texts in
// the languages it may have been written in (with their %1 placeholders)
// reads as it; the written text itself where none does.
QString RetoldLogLine(LogCode code, const QString &written, const QStringList &writtenIn);

} // namespace quillmar
