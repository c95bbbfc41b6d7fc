#pragma once

#include "outcome.h"

#include <QtGlobal>

namespace quillmar {

class BootSession;
struct Image;

// Writes the image into the device from boot-loader entry to CRC verdict and
// logs every stage; the outcome's own lines (OutcomeLogLines) end the log.
// Only UpdateOutcome::Flashed means the device reported a matching CRC. An
// image that would run past the end of the address space is refused before
// anything is sent.
UpdateOutcome RunUpdate(BootSession &session, const Image &image, quint32 startAddress);

} // namespace quillmar
