#include "outcome.h"

#include <array>

namespace quillmar {

namespace {

struct OutcomeRow
{
    UpdateOutcome outcome;
    const char *word;
    std::array<const char16_t *, 2> lines;
};

// One row per outcome: its word for scripts and the log lines it ends with.
constexpr OutcomeRow kOutcomes[] = {
    {UpdateOutcome::Flashed, "flashed", {u"CRC сошлось", u"контроллер прошит"}},
    {UpdateOutcome::NoImage, "no_image", {}},
    {UpdateOutcome::AddressOverflow, "address_overflow", {}},
    {UpdateOutcome::NoAdapter, "no_adapter", {u"Zerlo не подключен"}},
    {UpdateOutcome::PortUnavailable, "port_unavailable", {u"Состояние: Порт занят или не существует"}},
    {UpdateOutcome::BootTimeout, "boot_timeout", {u"Превышено время ожидания 0"}},
    {UpdateOutcome::ParamsNotAnswered, "params_not_answered", {u"Ошибка передачи параметров"}},
    {UpdateOutcome::EraseTimeout, "erase_timeout", {u"Превышено время ожидания 1"}},
    {UpdateOutcome::Slot0Busy, "slot0_busy", {u"Превышено время ожидания 2"}},
    {UpdateOutcome::Slot1Busy, "slot1_busy", {u"Превышено время ожидания 3"}},
    {UpdateOutcome::Slot0BusyAtEnd, "slot0_busy_at_end", {u"Превышено время ожидания 4"}},
    {UpdateOutcome::Slot1BusyAtEnd, "slot1_busy_at_end", {u"Превышено время ожидания 5"}},
    {UpdateOutcome::CrcNotAnswered, "crc_not_answered", {u"CRC не ответил"}},
    {UpdateOutcome::VerdictTimeout, "verdict_timeout", {u"Превышено время ожидания 6"}},
    {UpdateOutcome::CrcMismatch, "crc_mismatch", {u"CRC неверный"}},
    {UpdateOutcome::Cancelled, "cancelled", {}},
    {UpdateOutcome::PortLost, "port_lost", {}},
};

const OutcomeRow &Row(UpdateOutcome outcome)
{
    for (const OutcomeRow &r : kOutcomes) {
        if (r.outcome == outcome)
            return r;
    }
    Q_UNREACHABLE();
}

} // namespace

QStringList OutcomeLogLines(UpdateOutcome outcome)
{
    QStringList lines;
    for (const char16_t *line : Row(outcome).lines) {
        if (line)
            lines << QString::fromUtf16(line);
    }
    return lines;
}

QLatin1StringView OutcomeWord(UpdateOutcome outcome)
{
    return QLatin1StringView(Row(outcome).word);
}

QList<UpdateOutcome> AllOutcomes()
{
    QList<UpdateOutcome> all;
    for (const OutcomeRow &r : kOutcomes)
        all << r.outcome;
    return all;
}

} // namespace quillmar
