/*
 * Gives each board of a loop its own RecordedSlot, so that its attempts are recorded separately.
 * While a board is on, output events go through that keeper and on through Forward to the wrapped
 * events; between boards they go there directly.
 */
#include "recordedloopslot.h"

namespace quillmar {

namespace {

// Hands a board's record keeper the slot's events as its outputs, without
// taking them over.
class Forward : public SlotOutputs
{
public:
    // Holds only a reference, so the target must outlive it. RecordedLoopSlot ensures this by
    // declaring m_board after m_inner, which destroys the keeper first.
    explicit Forward(SlotOutputs &to) : m_to(to) {}

    void LogLine(const QString &text) override { m_to.LogLine(text); }
    void setMaximum(qint32 maximum) override { m_to.setMaximum(maximum); }
    void setPosition(qint32 position) override { m_to.setPosition(position); }
    void advance(qint32 n) override { m_to.advance(n); }
    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override
    {
        m_to.dataFrameLost(sectorNumber, bankAddress, offset);
    }
    void portOpened(const QString &portName) override { m_to.portOpened(portName); }
    void attemptEnded(const AttemptReport &report, bool retrying) override { m_to.attemptEnded(report, retrying); }

private:
    SlotOutputs &m_to;
};

} // namespace

RecordedLoopSlot::RecordedLoopSlot(std::unique_ptr<SlotEvents> inner, RecordsWriter &writer, FlashRecord base)
    : m_inner(std::move(inner)), m_writer(writer), m_base(std::move(base))
{
}

RecordedLoopSlot::~RecordedLoopSlot() = default;

void RecordedLoopSlot::boardArrived(const BoardTicket &board)
{
    // A fresh copy of the base, so nothing of the previous board carries over.
    FlashRecord record = m_base;
    record.boardNumber = board.inRun;
    record.boardId = board.id;
    // A ticket without a serial number keeps the one from the base.
    if (!board.serial.isEmpty())
        record.adapterSerial = board.serial;
    m_board = std::make_unique<RecordedSlot>(std::make_unique<Forward>(*m_inner), m_writer, std::move(record));
    m_inner->boardArrived(board);
}

void RecordedLoopSlot::boardEnded(const BoardReport &report)
{
    m_board.reset();
    m_inner->boardEnded(report);
}

} // namespace quillmar
