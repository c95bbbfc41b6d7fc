#include "flashoutputs.h"

#include "console.h"
#include "portdiagnosis.h"
#include "portwording.h"
#include "printable.h"

namespace quillmar {

FlashOutputs::FlashOutputs(Console &console, QString port, QString serial, bool prefixed, ProgressMode progress,
                           bool quiet)
    : m_console(console), m_port(std::move(port)), m_serial(std::move(serial)), m_prefixed(prefixed),
      m_progress(progress), m_quiet(quiet)
{
}

void FlashOutputs::setMaximum(qint32 maximum)
{
    m_bar.setMaximum(maximum);
    changed();
}

void FlashOutputs::setPosition(qint32 position)
{
    m_bar.setPosition(position);
    changed();
}

void FlashOutputs::advance(qint32 n)
{
    m_bar.advance(n);
    changed();
}

void FlashOutputs::dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset)
{
    m_lost = LostFrame{.sectorNumber = sectorNumber, .bankAddress = bankAddress, .offset = offset};
    // Quiet, the verdict says it: one line for a failure.
    if (!m_quiet)
        complain(LostFrameText(*m_lost));
}

AttemptReport FlashOutputs::withCause(const AttemptReport &report) const
{
    AttemptReport told = report;
    if (told.cause.isEmpty())
        told.cause =
            AttemptCause(report.outcome, m_lost,
                         report.outcome == UpdateOutcome::PortUnavailable ? DiagnosePort(report.port) : std::nullopt);
    return told;
}

void FlashOutputs::attemptEnded(const AttemptReport &report, bool retrying)
{
    const QString cause = withCause(report).cause;
    m_lost.reset();
    if (retrying) {
        if (!m_quiet)
            complain(QStringLiteral("attempt %1 ended %2; starting attempt %3")
                         .arg(report.attempt)
                         .arg(OutcomeWord(report.outcome))
                         .arg(report.attempt + 1));
        return;
    }
    if (report.port.isEmpty())
        return;
    if (report.outcome != UpdateOutcome::Flashed) {
        complain(QStringLiteral("not flashed: %1: %2").arg(QString(OutcomeWord(report.outcome)), cause));
        return;
    }
    if (m_quiet)
        return;
    QString line = QStringLiteral("flashed %1 bytes").arg(m_bar.maximum());
    if (m_startAddress)
        line += QStringLiteral(" at 0x%1").arg(QString::number(*m_startAddress, 16).toUpper().rightJustified(8, u'0'));
    complain(line + QStringLiteral(" in %1 s").arg(report.seconds, 0, 'f', 1));
}

void FlashOutputs::complain(const QString &text)
{
    m_console.complain(linePrefix() + text);
}

void FlashOutputs::progressed(qint32 done, qint32 total)
{
    const QString text = QStringLiteral("%1% %2/%3 bytes").arg(m_shownPercent, 3).arg(done).arg(total);
    if (m_progress == ProgressMode::Lines)
        m_console.err(linePrefix() + text);
    else if (m_progress == ProgressMode::Auto)
        m_console.progress(m_prefixed ? Printable(m_port) : QString(), text);
}

QString FlashOutputs::linePrefix() const
{
    return m_prefixed ? Printable(m_port) + QStringLiteral(": ") : QString();
}

void FlashOutputs::changed()
{
    if (m_quiet || m_progress == ProgressMode::None)
        return;
    const int percent = m_bar.maximum() > 0 ? int(qint64(m_bar.position()) * 100 / m_bar.maximum()) : 0;
    if (percent == m_shownPercent)
        return;
    m_shownPercent = percent;
    progressed(m_bar.position(), m_bar.maximum());
}

} // namespace quillmar
