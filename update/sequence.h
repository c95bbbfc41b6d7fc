#pragma once

#include "outcome.h"
#include "protocol.h"

#include <QtGlobal>

#include <functional>

namespace quillmar {

class BootSession;
struct Image;

// One status poll of an update as a BoardCheck sees it.
struct PolledStatus
{
    bool answered = false;
    bool whole = false;  // both status bytes came back
    bool erased = false; // the attempt has logged the flash erased
    StatusBytes status;  // as the session holds it after the poll
};

// Shown every status poll of an attempt; false says the board on the line may
// not be the one the attempt began on, which ends the attempt as
// UpdateOutcome::BoardReplaced. Unset: every poll is the board's.
using BoardCheck = std::function<bool(const PolledStatus &poll)>;

// Writes the image into the device from boot-loader entry to CRC verdict and
// logs every stage; the outcome's own lines (OutcomeLogLines) end the log.
// Only UpdateOutcome::Flashed means the device reported a matching CRC. An
// image that would run past the end of the address space is refused before
// anything is sent.
UpdateOutcome RunUpdate(BootSession &session, const Image &image, quint32 startAddress,
                        const BoardCheck &sameBoard = {});

} // namespace quillmar
