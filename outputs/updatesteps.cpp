#include "updatesteps.h"

#include <algorithm>
#include <cmath>

namespace quillmar {

namespace {

// Shares of the whole, from the simulated device's timing and a real board's
// log: entering the boot loader and erasing take seconds, the banks most of
// the time, the CRC check about a second.
constexpr double kEnterBoot = 6;
constexpr double kParameters = 1;
constexpr double kErase = 14;
constexpr double kSlotWait = 1;  // each bank's
constexpr double kTransfer = 60; // all banks together, by their bytes
constexpr double kEmptyBank = 0.2;
constexpr double kFinish = 2;
constexpr double kVerify = 8;

// A wait's polls never carry its step to the end: only the next step's
// start does.
constexpr double kWaitShare = 0.9;
constexpr double kBytesShare = 0.75;
constexpr double kTickShare = 0.05;

} // namespace

QLatin1StringView UpdateStepWord(UpdateStep step)
{
    switch (step) {
    case UpdateStep::EnterBoot:
        return QLatin1StringView("enter_boot");
    case UpdateStep::Parameters:
        return QLatin1StringView("parameters");
    case UpdateStep::Erase:
        return QLatin1StringView("erase");
    case UpdateStep::SlotWait:
        return QLatin1StringView("slot_wait");
    case UpdateStep::Transfer:
        return QLatin1StringView("transfer");
    case UpdateStep::Finish:
        return QLatin1StringView("finish");
    case UpdateStep::Verify:
        return QLatin1StringView("verify");
    }
    return QLatin1StringView("unknown");
}

UpdateSteps UpdateSteps::ofBanks(const QList<qint32> &bankBytes, int pollsPerWait)
{
    UpdateSteps plan;
    plan.m_pollsPerWait = std::max(1, pollsPerWait);
    qint64 all = 0;
    for (qint32 n : bankBytes)
        all += std::max<qint32>(n, 0);
    plan.m_steps << PlannedStep{.step = UpdateStep::EnterBoot, .bank = 0, .bytes = 0, .weight = kEnterBoot}
                 << PlannedStep{.step = UpdateStep::Parameters, .bank = 0, .bytes = 0, .weight = kParameters}
                 << PlannedStep{.step = UpdateStep::Erase, .bank = 0, .bytes = 0, .weight = kErase};
    for (qsizetype i = 0; i < bankBytes.size(); ++i) {
        const qint32 n = std::max<qint32>(bankBytes[i], 0);
        const double share = all > 0 ? kTransfer * double(n) / double(all) : 0;
        plan.m_steps << PlannedStep{.step = UpdateStep::SlotWait,
                                    .bank = qint32(i + 1),
                                    .bytes = 0,
                                    .weight = kSlotWait}
                     << PlannedStep{.step = UpdateStep::Transfer,
                                    .bank = qint32(i + 1),
                                    .bytes = n,
                                    .weight = std::max(share, kEmptyBank)};
    }
    plan.m_steps << PlannedStep{.step = UpdateStep::Finish, .bank = 0, .bytes = 0, .weight = kFinish}
                 << PlannedStep{.step = UpdateStep::Verify, .bank = 0, .bytes = 0, .weight = kVerify};
    return plan;
}

qsizetype UpdateSteps::find(UpdateStep step, qint32 bank) const
{
    for (qsizetype i = 0; i < m_steps.size(); ++i) {
        if (m_steps[i].step == step && m_steps[i].bank == bank)
            return i;
    }
    return -1;
}

void StepMeter::plan(const UpdateSteps &steps)
{
    m_steps = steps;
    m_at = -1;
    m_before = 0;
    m_total = 0;
    for (const PlannedStep &s : steps.steps())
        m_total += s.weight;
    m_polls = 0;
    m_bytes = 0;
    m_done = 0;
}

void StepMeter::start(UpdateStep step, qint32 bank)
{
    const qsizetype at = m_steps.find(step, bank);
    // A step out of the plan's order (none is) must not take the bar back.
    if (at < 0 || at <= m_at)
        return;
    m_before = 0;
    for (qsizetype i = 0; i < at; ++i)
        m_before += m_steps.steps()[i].weight;
    m_at = at;
    m_polls = 0;
    m_bytes = 0;
    moved();
}

void StepMeter::poll()
{
    if (m_at < 0)
        return;
    ++m_polls;
    moved();
}

void StepMeter::bytes(qint32 n)
{
    if (m_at < 0 || n <= 0)
        return;
    m_bytes += n;
    moved();
}

void StepMeter::heard(const LogMessage &message)
{
    if (message.code == QLatin1StringView("crc_ok") && m_total > 0)
        m_done = kWhole;
}

std::optional<PlannedStep> StepMeter::step() const
{
    if (m_at < 0)
        return std::nullopt;
    return m_steps.steps()[m_at];
}

void StepMeter::moved()
{
    if (m_total <= 0 || m_at < 0)
        return;
    const PlannedStep &now = m_steps.steps()[m_at];
    double within = 0;
    // A transfer's bytes take it most of the way; the bank's end, a wait of
    // its own, the rest.
    if (now.step == UpdateStep::Transfer)
        within = kBytesShare * (now.bytes > 0 ? std::min(1.0, double(m_bytes) / double(now.bytes)) : 1.0)
               + std::min(kWaitShare - kBytesShare, kTickShare * m_polls);
    else
        within = kWaitShare * std::min(1.0, double(m_polls) / double(m_steps.pollsPerWait()));
    // Short of the whole: the last part is the verdict's.
    const auto done = qint32(std::floor(double(kWhole) * (m_before + now.weight * within) / m_total));
    m_done = std::max(m_done, std::min<qint32>(done, kWhole - 1));
}

} // namespace quillmar
