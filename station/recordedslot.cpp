#include "recordedslot.h"

#include "portpath.h"
#include "recordswriter.h"
#include "slotplace.h"

#include <QUuid>

namespace quillmar {

RecordedSlot::RecordedSlot(std::unique_ptr<SlotOutputs> inner, RecordsWriter &writer, FlashRecord base)
    : ForwardingSlotOutputs(std::move(inner)), m_writer(writer), m_record(std::move(base))
{
}

void RecordedSlot::boardArrived(const BoardTicket &board)
{
    m_record.boardNumber = board.inRun;
    m_record.boardId = board.id;
    if (!board.serial.isEmpty())
        m_record.adapterSerial = board.serial;
    m_record.serialNumber = board.number;
    // What was said since the last board's attempt ended (its port closing)
    // is that board's, never the next one's.
    m_log.clear();
}

void RecordedSlot::setPort(const QString &portName)
{
    if (!portName.isEmpty() && portName != m_record.port) {
        m_record.port = portName;
        // A slot is its socket: an adapter plugged back in under another
        // name keeps the slot it had, and the label it was known by.
        if (m_record.slot.isEmpty()) {
            const QString link = ByPathLinkOf(portName);
            m_record.slot = link.isEmpty() ? portName : link;
        }
    }
    // A base may come with its slot looked up already, but not its label.
    if (m_record.slotLabel.isEmpty() && !m_record.slot.isEmpty())
        m_record.slotLabel = SocketName(m_record.slot, m_record.port);
}

void RecordedSlot::LogLine(const LogMessage &message)
{
    // Lines before the attempt's start (its port not yet open) count from it.
    const qint64 offset = m_open ? std::max<qint64>(0, m_record.started.msecsTo(QDateTime::currentDateTimeUtc())) : 0;
    m_log << RecordLogLine{.offsetMs = offset, .code = QString(message.code), .text = message.text};
    inner().LogLine(message);
}

void RecordedSlot::begin(int attempt)
{
    // A fresh id and start for each attempt; the rest is the run's.
    m_record.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_record.started = QDateTime::currentDateTimeUtc();
    m_record.ended = {};
    m_record.seconds = 0;
    m_record.ok = false;
    m_record.outcome = kOutcomeStarted;
    m_record.attempt = attempt;
    m_writer.started(m_record);
    m_open = true;
}

void RecordedSlot::portOpened(const QString &portName)
{
    setPort(portName);
    // Nothing has gone to the device yet: the session starts after this.
    begin(1);
    inner().portOpened(portName);
}

void RecordedSlot::attemptEnded(const AttemptReport &ended, bool retrying)
{
    AttemptReport report = ended;
    setPort(report.port);
    if (!m_open && !m_record.port.isEmpty()) {
        // Ended before the port was open: on the record, started as it ended.
        m_record.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_record.started = QDateTime::currentDateTimeUtc();
        m_record.attempt = report.attempt;
        m_open = true;
    }
    if (m_open) {
        m_record.attempt = report.attempt;
        FinishFlashRecord(m_record, report.outcome);
        m_record.detail = report.cause;
        m_record.log = RecordLogText(m_log);
        // The update is over, so waiting here for the record's fate costs
        // it nothing; the result then says whether it is on the record.
        report.recorded = m_writer.waitKept(m_writer.completed(m_record), m_record.id);
        report.record = std::make_shared<const FlashRecord>(m_record);
        m_open = false;
        m_record.detail.clear();
        m_record.log.clear();
    }
    m_log.clear();
    // The next attempt follows at once, from its first request.
    if (retrying)
        begin(report.attempt + 1);
    inner().attemptEnded(report, retrying);
}

// The base, made first, borrows the events that m_events then owns.
RecordedEvents::RecordedEvents(std::unique_ptr<SlotEvents> inner, RecordsWriter &writer, FlashRecord base)
    : ForwardingSlotOutputs(
        std::make_unique<RecordedSlot>(std::make_unique<ForwardingSlotOutputs<>>(*inner), writer, std::move(base))),
      m_events(std::move(inner))
{
}

RecordedEvents::~RecordedEvents() = default;

void RecordedEvents::boardArrived(const BoardTicket &board)
{
    inner().boardArrived(board);
    m_events->boardArrived(board);
}

} // namespace quillmar
