#pragma once

#include "imageformat.h"

namespace quillmar {

// Motorola S-records: header (S0), data with 16-, 24- or 32-bit addresses
// (S1, S2, S3), record counts (S5, S6, checked against the data records so
// far) and a termination record (S7, S8, S9; required, only blank lines may
// follow). Every record's checksum is verified.
ConversionResult ParseSRecord(QByteArrayView text);

} // namespace quillmar
