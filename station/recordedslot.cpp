#include "recordedslot.h"

#include "portpath.h"
#include "recordswriter.h"

#include <QUuid>

namespace quillmar {

RecordedSlot::RecordedSlot(std::unique_ptr<SlotOutputs> inner, RecordsWriter &writer, FlashRecord base)
    : m_inner(std::move(inner)), m_writer(writer), m_record(std::move(base))
{
}

void RecordedSlot::setPort(const QString &portName)
{
    if (portName.isEmpty() || portName == m_record.port)
        return;
    m_record.port = portName;
    const QString link = SlotLinkOf(portName);
    m_record.slot = link.isEmpty() ? portName : link;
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
    m_inner->portOpened(portName);
}

void RecordedSlot::attemptEnded(const AttemptReport &report, bool retrying)
{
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
        m_writer.completed(m_record);
        m_open = false;
    }
    // The next attempt follows at once, from its first request.
    if (retrying)
        begin(report.attempt + 1);
    m_inner->attemptEnded(report, retrying);
}

QString SlotLinkOf(const QString &port)
{
    return FindLinkTo(QStringLiteral("/dev/serial/by-path"), ResolvePortPath(port));
}

} // namespace quillmar
