#pragma once

#include "logmessage.h"

#include <QLatin1StringView>
#include <QList>

#include <optional>

namespace quillmar {

// The parts of one update in the order it goes through them. SlotWait and
// Transfer come once per bank; Finish is the wait for the last banks to be
// written.
enum class UpdateStep { EnterBoot, Parameters, Erase, SlotWait, Transfer, Finish, Verify };

// The step's word in the command line's JSON ("erase", "slot_wait").
QLatin1StringView UpdateStepWord(UpdateStep step);

struct PlannedStep
{
    UpdateStep step = UpdateStep::EnterBoot;
    qint32 bank = 0;  // SlotWait and Transfer: the bank, from 1; else 0
    qint32 bytes = 0; // Transfer: the bank's bytes
    double weight = 0;
};

// The steps of one update, each with its share of the whole time: a bar that
// counted bytes alone would stand still through the boot, erase and verify
// waits. The shares are what a typical board takes, not a promise.
class UpdateSteps
{
public:
    UpdateSteps() = default;
    // bankBytes: each bank's bytes in the order sent (a last empty bank
    // too); pollsPerWait: the most status polls one wait takes.
    static UpdateSteps ofBanks(const QList<qint32> &bankBytes, int pollsPerWait);

    const QList<PlannedStep> &steps() const { return m_steps; }
    int pollsPerWait() const { return m_pollsPerWait; }
    // Where the step is in the list, -1 when it is not there.
    qsizetype find(UpdateStep step, qint32 bank) const;

private:
    QList<PlannedStep> m_steps;
    int m_pollsPerWait = 1;
};

// How far an update is through its steps, in parts of kWhole: moved on by
// each step's start, each poll of a wait and each byte sent, and never back.
// It reaches kWhole only on the boot loader's "CRC matched", so that nothing
// short of a flashed board reads as finished. Fine enough that every poll of
// the shortest wait of the largest image moves it.
class StepMeter
{
public:
    static constexpr qint32 kWhole = 10000;

    // A new attempt: back to 0.
    void plan(const UpdateSteps &steps);
    void start(UpdateStep step, qint32 bank);
    void poll();
    void bytes(qint32 n);
    // A log line of the update: the verdict that the CRC matched completes it.
    void heard(const LogMessage &message);

    qint32 done() const { return m_done; }
    bool complete() const { return m_done == kWhole; }
    // The step under way, none before the first.
    std::optional<PlannedStep> step() const;

private:
    void moved();

    UpdateSteps m_steps;
    qsizetype m_at = -1;
    double m_before = 0; // the weight of the steps done
    double m_total = 0;
    int m_polls = 0;
    qint64 m_bytes = 0;
    qint32 m_done = 0;
};

} // namespace quillmar
