#pragma once

#include "outcome.h"

#include <QString>

#include <memory>
#include <optional>

namespace quillmar {

struct FlashRecord;

// How one attempt at one adapter ended.
struct AttemptReport
{
    QString port;   // ttyACM0, or the device as given; empty when none was found
    QString serial; // the adapter's USB serial number, empty when unknown
    UpdateOutcome outcome = UpdateOutcome::NoAdapter;
    int attempt = 1; // from 1
    double seconds = 0;
    // Whether the attempt's record was kept; unset when no records are kept
    // or the attempt has none.
    std::optional<bool> recorded;
    // Why it did not flash, in one line (AttemptCause): what stderr says and
    // the record's detail; empty for a flashed attempt.
    QString cause{};
    // The attempt's record as completed, when records are kept; what hears
    // of the attempt later (a result hook) adds to it.
    std::shared_ptr<const FlashRecord> record{};
};

} // namespace quillmar
