#include "stationtoday.h"

#include "recordsstore.h"

namespace quillmar {

std::optional<StationToday> ReadStationToday(const RecordsLocation &location, const QString &station, QDate day,
                                             const QString &imageSha256)
{
    if (location.kind == RecordsLocation::Kind::None)
        return std::nullopt;
    RecordsStore store; // read only: a writer, when there is one, keeps the store
    QString error;
    if (!store.openForReading(location, &error))
        return std::nullopt;
    StationToday today{.day = day, .perSlot = {}, .image = std::nullopt};
    const auto perSlot = store.todayBySlot(station, day, &error);
    if (!perSlot)
        return std::nullopt;
    today.perSlot = *perSlot;
    if (!imageSha256.isEmpty())
        today.image = store.stationDay(station, day, imageSha256, &error);
    return today;
}

} // namespace quillmar
