#pragma once

#include "flashrecord.h"
#include "slotstate.h"

#include <QGroupBox>
#include <QStringList>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quillmar {

// One slot on the operator's screen: what it is, what it does now in words
// large enough to read from a metre away, and today's counts.
class SlotTile : public QGroupBox
{
    Q_OBJECT

public:
    SlotTile(QString slot, const QString &label, bool boardIdField, QWidget *parent = nullptr);

    const QString &slot() const { return m_slot; }
    void setSerial(const QString &serial);
    // The serial number written into the board's flash, large enough to copy
    // onto its label; empty: the run does not number boards.
    void setBoardNumber(const QString &number);
    void setState(SlotState state);
    // Before a run: whether the slot's adapter is plugged in.
    void showPresence(bool present);
    // An adapter the profile does not name, which the station never touches.
    void showNotInProfile();
    // A run is opening its records before it takes a board.
    void showOpening();
    // The last board's verdict, in words: empty when it passed.
    void setFailure(const QString &outcomeWords);
    void setCounts(int passed, int failed);
    // ms: since the attempt began.
    void addLogLine(const QString &line, qint64 ms);
    // Why the board failed, in one line; shown below the state and in the log.
    void setCause(const QString &cause);
    // Why the slot took no more boards, where its last line shows.
    void setHalted(const QString &why);
    // What the result hook did, when it did not do its work ("print-label: exit 3").
    void setHookFailure(const QString &what);
    void startBoardLog();
    void setProgressMaximum(int maximum);
    void setProgress(int position);
    void advanceProgress(int n);
    void setBoardIdEnabled(bool enabled);
    // The last board's log as the records give it: each line with its time
    // in the attempt, then the cause of a failure.
    QString boardLog() const;
    SlotState state() const { return m_current; }

signals:
    void boardIdEntered(const QString &boardId);
    void logWanted();

private:
    void setText(QLabel *label, const QString &text);

    const QString m_slot;
    QLabel *m_state;
    QLabel *m_serial;
    QLabel *m_boardNumber;
    QLabel *m_passed;
    QLabel *m_failed;
    QLabel *m_lastLine;
    QProgressBar *m_progress;
    QPushButton *m_logButton;
    QLineEdit *m_boardId = nullptr;
    QList<RecordLogLine> m_log;
    QString m_cause;
    QString m_failure;
    SlotState m_current = SlotState::Stopped;
    SlotState m_verdict = SlotState::Stopped; // the last board's, while it is still in
};

} // namespace quillmar
