#pragma once

#include "flashrecord.h"
#include "portwording.h"
#include "slotevents.h"
#include "slotoutputs.h"

#include <functional>
#include <memory>
#include <optional>

namespace quillmar {

class RecordsWriter;

// A slot's outputs that also keep the record of each attempt: started as the
// port opens (or, for a retry, as the attempt before it ends), which is
// before the attempt's first request, and completed as the attempt ends. The
// writer only queues, so nothing here waits for a database on the update's
// thread. An attempt that never had a port (the search found no adapter)
// leaves no record; one whose port could not be opened leaves a completed one.
// Everything else goes on to the outputs it wraps.
class RecordedSlot : public ForwardingSlotOutputs<>
{
public:
    // base: the run's part of every record (station, operator, image, board
    // number, settings, tool version, pid, boot id); the adapter's port and
    // serial number, when known, too; the slot (its by-path link) is looked
    // up once the port is known. A base that names its slot already keeps it,
    // and one that gives a slot label (a profile's) keeps that; else the
    // label is the USB socket of the slot's link, else the port.
    RecordedSlot(std::unique_ptr<SlotOutputs> inner, RecordsWriter &writer, FlashRecord base);

    // A new board on the slot: its number in the run, the id its trigger
    // gave it, the adapter it is on and the serial number in its flash go
    // into its records.
    void boardArrived(const BoardTicket &board);

    // The attempt's log goes on its record as well, each line with its time
    // from the attempt's start, and the report's cause as its detail.
    void LogLine(const LogMessage &message) override;
    void portOpened(const QString &portName) override;
    // The result goes on once the writer has the attempt's record, with
    // whether it was kept (AttemptReport::recorded).
    void attemptEnded(const AttemptReport &ended, bool retrying) override;

private:
    void begin(int attempt);
    void setPort(const QString &portName);

    RecordsWriter &m_writer;
    FlashRecord m_record;
    bool m_open = false;        // a started record waits for its attempt's end
    QList<RecordLogLine> m_log; // this attempt's, or the next one's before its start
};

// A slot of the automatic loop whose updates go on the record, board by
// board, as RecordedSlot keeps one update's: the update's outputs pass
// through a RecordedSlot, the slot's own events straight on.
class RecordedEvents : public ForwardingSlotOutputs<SlotEvents, RecordedSlot>
{
public:
    RecordedEvents(std::unique_ptr<SlotEvents> inner, RecordsWriter &writer, FlashRecord base);
    ~RecordedEvents() override;
    RecordedEvents(const RecordedEvents &) = delete;
    RecordedEvents &operator=(const RecordedEvents &) = delete;

    void stateChanged(SlotState state, const QString &port) override { m_events->stateChanged(state, port); }
    void boardArrived(const BoardTicket &board) override;
    void boardEnded(const BoardReport &report) override { m_events->boardEnded(report); }
    void halted(const QString &why) override { m_events->halted(why); }
    void hookEnded(const BoardTicket &board, const HookReport &hook) override { m_events->hookEnded(board, hook); }

private:
    const std::unique_ptr<SlotEvents> m_events; // where the RecordedSlot speaks on to as well
};

} // namespace quillmar
