#pragma once

#include "options.h"
#include "portwording.h"
#include "slotoutputs.h"

#include <QElapsedTimer>

#include <memory>
#include <optional>

namespace quillmar {

class Console;
struct AdapterPort;
struct Image;

// What one update of quillmar-flash reports, whichever form stdout takes:
// progress by whole percents, and on stderr what the log does not say (lost
// data frames, retries).
class FlashOutputs : public SlotOutputs
{
public:
    // port: the adapter this update talks to; prefixed: several run at once,
    // so every line names it.
    FlashOutputs(Console &console, QString port, QString serial, bool prefixed, ProgressMode progress, bool quiet);

    void setMaximum(qint32 maximum) override;
    void setPosition(qint32 position) override;
    void advance(qint32 n) override;
    void dataFrameLost(qint32 sectorNumber, quint32 bankAddress, quint32 offset) override;
    void portOpened(const QString &portName) override;
    void stepsPlanned(const UpdateSteps &steps) override;
    void stepStarted(UpdateStep step, qint32 bank) override;
    void stepPolled() override;

    // The image is in storage (or could not be loaded: size 0).
    virtual void imageLoaded(const Image &image) { Q_UNUSED(image) }
    // Where the image goes, for the verdict line of a flashed update.
    void setStartAddress(quint32 address) { m_startAddress = address; }
    // A retry says so on stderr; an update's final attempt ends with its
    // verdict there: "not flashed: OUTCOME: CAUSE" always, with --quiet too,
    // "flashed N bytes at 0x0800C800 in 14.9 s" unless quiet. A run that
    // ended before any port (no image, no adapter) has said why already.
    void attemptEnded(const AttemptReport &report, bool retrying) override;

    // A line on stderr, named after the program (and the port when prefixed).
    void complain(const QString &text);

protected:
    // The bar reached a new whole percent.
    virtual void progressed(qint32 done, qint32 total);
    // "ttyACM1: " before a text line when several updates run at once.
    QString linePrefix() const;
    // The report with its cause, where the records did not give it one:
    // the lost frame heard of, the port's problem, else the outcome's line.
    AttemptReport withCause(const AttemptReport &report) const;
    // Every log line, before it is shown: the port's closing ends the
    // terminal's progress line for this update.
    void heard(const LogMessage &message);
    // The step under way moved on (JSON tells it as an event).
    virtual void stepped(const PlannedStep &step, qint32 done)
    {
        Q_UNUSED(step)
        Q_UNUSED(done)
    }

    Console &m_console;
    const QString m_port;
    const QString m_serial;
    const bool m_prefixed;
    const ProgressMode m_progress;
    const bool m_quiet;

private:
    void changed();
    // The terminal's line: the update's share done by its steps, the step,
    // the bytes, the rate and the time left.
    void drawLine();

    std::optional<LostFrame> m_lost; // this attempt's
    std::optional<quint32> m_startAddress;

    ProgressState m_bar;
    int m_shownPercent = -1;
    StepMeter m_meter;
    QElapsedTimer m_started;  // since the steps were planned
    QElapsedTimer m_transfer; // since the first byte
    qint64 m_bytes = 0;
    QString m_shownLine;
    bool m_closed = false; // "Порт закрыт": nothing more is drawn for this attempt
};

} // namespace quillmar
