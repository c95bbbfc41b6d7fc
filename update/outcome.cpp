#include "outcome.h"

#include "loglines.h"

#include <array>
#include <optional>

namespace quillmar {

namespace {

// Laid out as its rows read, outcome first: a table of twenty, not worth the
// padding it would save to reorder.
struct OutcomeRow // NOLINT(clang-analyzer-optin.performance.Padding)
{
    UpdateOutcome outcome;
    const char *word;
    std::array<std::optional<LogCode>, 2> lines;
    bool afterErase = false;
};

// One row per outcome: its word for scripts and the log lines it ends with.
constexpr OutcomeRow kOutcomes[] = {
    {UpdateOutcome::Flashed, "flashed", {LogCode::CrcOk, LogCode::Flashed}, true},
    {UpdateOutcome::NoImage, "no_image", {}},
    {UpdateOutcome::AddressOverflow, "address_overflow", {}},
    {UpdateOutcome::NoAdapter, "no_adapter", {LogCode::NoAdapter}},
    {UpdateOutcome::PortUnavailable, "port_unavailable", {LogCode::PortUnavailable}},
    {UpdateOutcome::BootTimeout, "boot_timeout", {LogCode::BootTimeout}},
    {UpdateOutcome::ParamsNotAnswered, "params_not_answered", {LogCode::ParamsNotAnswered}},
    {UpdateOutcome::EraseTimeout, "erase_timeout", {LogCode::EraseTimeout}},
    {UpdateOutcome::Slot0Busy, "slot0_busy", {LogCode::Slot0Busy}, true},
    {UpdateOutcome::Slot1Busy, "slot1_busy", {LogCode::Slot1Busy}, true},
    {UpdateOutcome::Slot0BusyAtEnd, "slot0_busy_at_end", {LogCode::Slot0BusyAtEnd}, true},
    {UpdateOutcome::Slot1BusyAtEnd, "slot1_busy_at_end", {LogCode::Slot1BusyAtEnd}, true},
    {UpdateOutcome::CrcNotAnswered, "crc_not_answered", {LogCode::CrcNotAnswered}, true},
    {UpdateOutcome::VerdictTimeout, "verdict_timeout", {LogCode::VerdictTimeout}, true},
    {UpdateOutcome::CrcMismatch, "crc_mismatch", {LogCode::CrcFailed}, true},
    {UpdateOutcome::BoardReplaced, "board_replaced", {LogCode::BoardReplaced}, true},
    {UpdateOutcome::Cancelled, "cancelled", {}},
    {UpdateOutcome::PortLost, "port_lost", {}},
    {UpdateOutcome::Checked, "checked", {LogCode::Checked}},
    {UpdateOutcome::NumbersUnavailable, "numbers_unavailable", {LogCode::NumbersUnavailable}},
};

// Every outcome needs a row here; a lookup that finds none is undefined behaviour.
const OutcomeRow &Row(UpdateOutcome outcome)
{
    for (const OutcomeRow &r : kOutcomes) {
        if (r.outcome == outcome)
            return r;
    }
    Q_UNREACHABLE();
}

} // namespace

// Keeps the row's order: Flashed yields the CrcOk line and then the Flashed line, Cancelled an
// empty list.
QList<LogMessage> OutcomeLog(UpdateOutcome outcome)
{
    QList<LogMessage> lines;
    for (const std::optional<LogCode> &code : Row(outcome).lines) {
        if (code)
            lines << LogOf(*code);
    }
    return lines;
}

// Built from OutcomeLog, so the plain texts cannot drift from the full messages.
QStringList OutcomeLogLines(UpdateOutcome outcome)
{
    QStringList lines;
    for (const LogMessage &line : OutcomeLog(outcome))
        lines << line.text;
    return lines;
}

QLatin1StringView OutcomeWord(UpdateOutcome outcome)
{
    return QLatin1StringView(Row(outcome).word);
}

bool AfterTheErase(UpdateOutcome outcome)
{
    return Row(outcome).afterErase;
}

// Follows the table, so rows must stay in the enum's order for the declaration order promised to
// callers to hold.
QList<UpdateOutcome> AllOutcomes()
{
    QList<UpdateOutcome> all;
    for (const OutcomeRow &r : kOutcomes)
        all << r.outcome;
    return all;
}

} // namespace quillmar
