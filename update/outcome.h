#pragma once

#include "logmessage.h"

#include <QLatin1StringView>
#include <QStringList>

namespace quillmar {

// Every way an update can end. The log says the same in words; this is what
// exit codes, scripts and tests look at.
enum class UpdateOutcome {
    Flashed,           // the device confirmed the CRC
    NoImage,           // nothing loaded: nothing was done
    AddressOverflow,   // the image would run past the 32-bit address space
    NoAdapter,         // no adapter among the serial ports
    PortUnavailable,   // the port is busy or does not exist
    BootTimeout,       // the boot loader never reported itself running
    ParamsNotAnswered, // the image's CRC, address and size went unanswered
    EraseTimeout,      // the flash never reported itself erased
    Slot0Busy,         // bank slot 0 stayed busy before a bank
    Slot1Busy,         // bank slot 1 stayed busy before a bank
    Slot0BusyAtEnd,    // bank slot 0 stayed busy after the last bank
    Slot1BusyAtEnd,    // bank slot 1 stayed busy after the last bank
    CrcNotAnswered,    // the request for the CRC check went unanswered
    VerdictTimeout,    // the CRC check never finished
    CrcMismatch,       // the check finished and the CRC did not match
    BoardReplaced,     // past the erase, a board that has erased nothing answered: not the board begun on
    Cancelled,         // called off (window closed, stop signal)
    PortLost,          // the adapter was pulled out during the update
    Checked,           // --check: the run was planned and nothing sent
    // boards to be numbered, and no number to be had: nothing was done
    NumbersUnavailable,
};

// The lines an outcome adds to the log as the update ends, in the language
// the run speaks; empty for the outcomes that end silently.
QList<LogMessage> OutcomeLog(UpdateOutcome outcome);
// Their texts alone.
QStringList OutcomeLogLines(UpdateOutcome outcome);

// A stable lower-case word for scripts: "flashed", "boot_timeout", ...
QLatin1StringView OutcomeWord(UpdateOutcome outcome);

// Whether the outcome comes only after the device reported its flash erased.
bool AfterTheErase(UpdateOutcome outcome);

// Every outcome, in declaration order, for tests and documentation.
QList<UpdateOutcome> AllOutcomes();

} // namespace quillmar
