#pragma once

#include <QtGlobal>

class BootLink;
struct Image;

// Writes the image into the device from boot-loader entry to CRC verdict. The
// last line logged tells the outcome; "контроллер прошит" only after the
// device reported a matching CRC.
void RunUpdate(BootLink &link, const Image &image, quint32 startAddress);
