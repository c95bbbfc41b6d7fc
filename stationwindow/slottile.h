#pragma once

#include "flashrecord.h"
#include "outcome.h"
#include "slotstate.h"

#include <QGroupBox>
#include <QStringList>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quillmar {

// One slot on the operator's screen: what it is, what it does now in words
// large enough to read from a few metres away, and today's counts. Its
// layout never moves with its texts: every line keeps its place, empty or
// not, so a long verdict cannot push the buttons about.
class SlotTile : public QGroupBox
{
    Q_OBJECT

public:
    // title: what the tile is called, as the operator knows the slot.
    SlotTile(QString slot, const QString &title, bool boardIdField, QWidget *parent = nullptr);

    const QString &slot() const { return m_slot; }
    // The slot as its records name it (its by-path link, else its port):
    // where its counts are looked up.
    const QString &countsKey() const { return m_countsKey; }
    void setCountsKey(const QString &key) { m_countsKey = key; }
    // The adapter's USB serial number.
    void setSerial(const QString &serial);
    // The board now on the slot, from its first attempt to the next board:
    // what the trigger named it (empty: it came by itself) and the serial
    // number written into its flash (empty: the run does not number boards).
    void setBoard(const QString &id, const QString &number);
    void setBoardNumber(const QString &number) { setBoard(m_boardIdText, number); }
    // attempt of attempts; the first says nothing.
    void setAttempt(int attempt, int attempts);
    void setState(SlotState state);
    // Before a run: whether the slot's adapter is plugged in.
    void showPresence(bool present);
    // An adapter the profile does not name, which the station never touches.
    void showNotInProfile();
    // A run is opening its records before it takes a board.
    void showOpening();
    // The last board's verdict, in words: empty when it passed.
    void setFailure(const QString &outcomeWords);
    void setCounts(qint64 passed, qint64 failed);
    // ms: since the attempt began.
    void addLogLine(const QString &line, qint64 ms);
    // Why the board failed, in one line; shown below the state and in the log.
    void setCause(const QString &cause);
    // The board ended: outcomeWords empty when it passed, else as
    // setFailure(); its log becomes the finished board's.
    void endBoard(const QString &outcomeWords, const QString &cause);
    // Why the slot took no more boards, where its last line shows.
    void setHalted(const QString &why);
    // What the result hook did, when it did not do its work ("print-label: exit 3").
    void setHookFailure(const QString &what);
    // A new board: its log starts empty, the last one's is kept as the
    // finished board's.
    void startBoardLog();
    // The board's update: how far through its steps (of StepMeter::kWhole),
    // the step under way (an UpdateStep, -1 before the first) and its bank.
    void setStep(int done, int step, int bank);
    void setBoardIdEnabled(bool enabled);
    // The board's log as the records give it: each line with its time in the
    // attempt, then the cause of a failure. The running board's while one
    // runs, else the last one's.
    QString boardLog() const;
    // The last board that ended, its verdict and log; empty before any.
    const QString &finishedTitle() const { return m_finishedTitle; }
    const QString &finishedLog() const { return m_finishedLog; }
    // Whether a board is on the slot now and its log still growing.
    bool boardRunning() const { return m_running; }
    SlotState state() const { return m_current; }
    QLineEdit *boardIdField() const { return m_boardId; }

signals:
    void boardIdEntered(const QString &boardId);
    void logWanted();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setText(QLabel *label, const QString &text);
    void colourBar(const QColor &colour);

    const QString m_slot;
    QString m_countsKey;
    QLabel *m_state;
    QLabel *m_board;
    QLabel *m_boardNumber;
    QLabel *m_attempt;
    QLabel *m_step;
    QLabel *m_serial;
    QLabel *m_passed;
    QLabel *m_failed;
    QLabel *m_lastLine;
    QProgressBar *m_progress;
    QPushButton *m_logButton;
    QLineEdit *m_boardId = nullptr;
    QList<RecordLogLine> m_log;
    QString m_cause;
    QString m_failure;
    QString m_boardIdText;
    QString m_boardNumberText;
    QString m_finishedTitle;
    QString m_finishedLog;
    bool m_running = false;
    SlotState m_current = SlotState::Stopped;
    SlotState m_verdict = SlotState::Stopped; // the last board's, while it is still in
};

// An outcome in plain words, in the window's language ("bank slot 0 stayed
// busy"): the log's words are the boot loader's, and "slot0" would be taken
// for one of the station's slots.
QString OutcomeText(UpdateOutcome outcome);

// The step's words on a tile ("erasing…").
QString StepText(int step, int bank);

} // namespace quillmar
