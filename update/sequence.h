#pragma once

#include <QtGlobal>

class BootLink;
struct Image;

// Writes the image into the device from boot-loader entry to CRC verdict. The
// last line logged tells the outcome. True only when the device reported a
// matching CRC, which is also the only time "контроллер прошит" is logged.
bool RunUpdate(BootLink &link, const Image &image, quint32 startAddress);
