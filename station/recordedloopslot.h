#pragma once

#include "flashrecord.h"
#include "recordedslot.h"
#include "slotevents.h"

#include <memory>

namespace quillmar {

class RecordsWriter;

// A slot of the automatic loop whose attempts go on the record as a single
// update's do (RecordedSlot), board after board: each board's record carries
// its number in the run, its id and its adapter's serial number. Everything
// goes on to the events it wraps.
class RecordedLoopSlot : public SlotEvents
{
public:
    // base: the run's part of every record; its port and slot, when set, are
    // the slot's (looked up before the slot's thread runs).
    RecordedLoopSlot(std::unique_ptr<SlotEvents> inner, RecordsWriter &writer, FlashRecord base);
    ~RecordedLoopSlot() override;
    RecordedLoopSlot(const RecordedLoopSlot &) = delete;
    RecordedLoopSlot &operator=(const RecordedLoopSlot &) = delete;

    void LogLine(const QString &text) override { outputs().LogLine(text); }
    void setMaximum(qint32 maximum) override { outputs().setMaximum(maximum); }
    void setPosition(qint32 position) override { outputs().setPosition(position); }
    void advance(qint32 n) override { outputs().advance(n); }
    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override
    {
        outputs().dataFrameLost(sectorNumber, bankAddress, offset);
    }
    void portOpened(const QString &portName) override { outputs().portOpened(portName); }
    void attemptEnded(const AttemptReport &report, bool retrying) override { outputs().attemptEnded(report, retrying); }

    void stateChanged(SlotState state, const QString &port) override { m_inner->stateChanged(state, port); }
    void boardArrived(const BoardTicket &board) override;
    void boardEnded(const BoardReport &report) override;

private:
    SlotOutputs &outputs() { return m_board ? static_cast<SlotOutputs &>(*m_board) : *m_inner; }

    const std::unique_ptr<SlotEvents> m_inner;
    RecordsWriter &m_writer;
    const FlashRecord m_base;
    std::unique_ptr<RecordedSlot> m_board; // the board's record keeper, while a board is on
};

} // namespace quillmar
