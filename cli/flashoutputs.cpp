/*
 * Turns the callbacks of one update into progress and verdicts on the console. Byte counts move
 * the bar, and each change of its whole percent reaches progressed(), which subclasses extend;
 * steps, polls and log lines feed the step meter, from which drawLine() builds the terminal's
 * line. stepsPlanned() resets the clocks and the byte count behind the rate and the time left. A
 * lost frame is kept until attemptEnded(), which may use it as the cause and then drops it.
 */
#include "flashoutputs.h"

#include "console.h"
#include "portdiagnosis.h"
#include "loglines.h"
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
    // The clock starts with the first bytes, not with the plan, so the time spent on earlier steps
    // does not lower the rate.
    if (!m_transfer.isValid())
        m_transfer.start();
    m_bytes += n;
    m_meter.bytes(n);
    changed();
}

void FlashOutputs::portOpened(const QString &portName)
{
    // Lifts the stop that the port's closing put on drawing, so a further attempt can show its
    // progress.
    Q_UNUSED(portName)
    m_closed = false;
}

void FlashOutputs::stepsPlanned(const UpdateSteps &steps)
{
    m_meter.plan(steps);
    m_started.start();
    m_transfer.invalidate();
    m_bytes = 0;
    // With the last text forgotten, the first line of a new plan is drawn even if it reads the
    // same.
    m_shownLine.clear();
}

void FlashOutputs::stepStarted(UpdateStep step, qint32 bank)
{
    // The meter must move first: both the event and the line read the step from it.
    m_meter.start(step, bank);
    if (const auto now = m_meter.step())
        stepped(*now, m_meter.done());
    drawLine();
}

void FlashOutputs::stepPolled()
{
    m_meter.poll();
    drawLine();
}

void FlashOutputs::heard(const LogMessage &message)
{
    m_meter.heard(message);
    // The verdict that the CRC matched is the line's 100 %.
    if (m_meter.complete())
        drawLine();
    if (message.code == LogCodeWord(LogCode::PortClosed)) {
        // Console::progress() adds an owner it does not know, so without this flag a late change
        // would bring the ended part back.
        m_closed = true;
        m_console.progressEnded(m_prefixed ? Printable(m_port) : QString());
    }
}

void FlashOutputs::drawLine()
{
    if (m_quiet || m_closed || m_progress != ProgressMode::Auto)
        return;
    const auto step = m_meter.step();
    if (!step)
        return;
    QString text =
        QStringLiteral("%1% %2").arg(m_meter.done() * 100 / StepMeter::kWhole, 3).arg(UpdateStepWord(step->step));
    if (step->bank > 0)
        text += QStringLiteral(" %1").arg(step->bank);
    text += QStringLiteral(" %1/%2 bytes").arg(m_bar.position()).arg(m_bar.maximum());
    // Bytes per millisecond are kB/s: 20250 bytes in 1500 ms give 13.5. The first half second is
    // left out, as so short a time gives a jumpy rate.
    if (m_transfer.isValid() && m_transfer.elapsed() >= 500)
        text += QStringLiteral(", %1 kB/s").arg(double(m_bytes) / double(m_transfer.elapsed()), 0, 'f', 1);
    // From the share of the steps done so far: rough early on, so not
    // before a twentieth of the way.
    const qint64 done = m_meter.done();
    if (done >= StepMeter::kWhole / 20 && done < StepMeter::kWhole && m_started.isValid()) {
        // Assumes the rest runs at the pace so far: a quarter done after 5000 ms leaves 5000 * 3 =
        // 15000 ms, shown as 15 s.
        const qint64 left = m_started.elapsed() * (StepMeter::kWhole - done) / done / 1000;
        text += QStringLiteral(", %1 s left").arg(left);
    }
    if (text == m_shownLine)
        return;
    m_shownLine = text;
    m_console.progress(m_prefixed ? Printable(m_port) : QString(), text);
}

void FlashOutputs::dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset)
{
    m_lost = LostFrame{.sectorNumber = sectorNumber, .bankAddress = bankAddress, .offset = offset};
    // Quiet, the verdict says it: one line for a failure.
    if (!m_quiet)
        complain(LostFrameText(*m_lost));
}

// A cause already in the report wins. The port is examined only when it was unavailable. This
// reads m_lost, so it must be called before attemptEnded() clears it.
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
    // Cleared only after the cause is taken, and before the retry, so the next attempt does not
    // inherit this frame.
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
    // The percent comes from m_shownPercent, which changed() sets just before the call.
    const QString text = QStringLiteral("%1% %2/%3 bytes").arg(m_shownPercent, 3).arg(done).arg(total);
    if (m_progress == ProgressMode::Lines)
        m_console.err(linePrefix() + text);
    else if (m_progress == ProgressMode::Auto && !m_meter.step())
        m_console.progress(m_prefixed ? Printable(m_port) : QString(), text);
    else
        drawLine();
}

QString FlashOutputs::linePrefix() const
{
    return m_prefixed ? Printable(m_port) + QStringLiteral(": ") : QString();
}

void FlashOutputs::changed()
{
    if (m_quiet || m_progress == ProgressMode::None || m_closed)
        return;
    // A maximum of 0 counts as 0 %. The product is taken in 64 bits, as a position above 21474836
    // times 100 overflows 32 bits.
    const int percent = m_bar.maximum() > 0 ? int(qint64(m_bar.position()) * 100 / m_bar.maximum()) : 0;
    // Starting from -1, the first 0 % is reported too; a bar that moves back to a lower percent is
    // also a change.
    if (percent == m_shownPercent)
        return;
    m_shownPercent = percent;
    progressed(m_bar.position(), m_bar.maximum());
}

} // namespace quillmar
