#pragma once

#include "flashrecord.h"
#include "recordslocation.h"
#include "recordsquery.h"

#include <QDate>
#include <QHash>
#include <QString>

#include <optional>

namespace quillmar {

// What a station's screen counts of one local day: its own records only,
// per slot (as the records name the slot) and for the image it flashes.
struct StationToday
{
    QDate day;
    QHash<QString, SlotDayCount> perSlot;
    std::optional<SummaryRow> image; // none: no image, or the store did not answer
};

// Reads the store on the caller's thread (a slow server may take seconds):
// nothing when it cannot be opened for reading.
std::optional<StationToday> ReadStationToday(const RecordsLocation &location, const QString &station, QDate day,
                                             const QString &imageSha256);

} // namespace quillmar
