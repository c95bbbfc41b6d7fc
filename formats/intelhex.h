#pragma once

#include "imageformat.h"

namespace quillmar {

// Intel HEX: data (00), end of file (01, required; only blank lines may follow),
// extended segment (02) and linear (04) addresses; start addresses (03, 05) are
// read and ignored. Every record's checksum is verified. A data record whose
// offset would wrap past 0xFFFF is refused: readers disagree on where it goes.
ConversionResult ParseIntelHex(QByteArrayView text);

} // namespace quillmar
