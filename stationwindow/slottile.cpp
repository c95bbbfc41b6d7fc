/*
 * Shows one slot's current board: the constructor builds the widgets once, and the setters push
 * texts, colours and progress into them. startBoardLog() empties the running board's log, failure
 * and cause, addLogLine() and setStep() follow the update, and endBoard() freezes title and log as
 * the finished board's. setState() paints the large label from the state, the remembered verdict
 * and the failure words, so those words must be stored before it is called. The verdict outlives
 * the states after it until an update starts. Label texts go through setText(), which keeps the
 * accessible description in step.
 */
#include "slottile.h"

#include "recordsrender.h"
#include "updatesteps.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace quillmar {

namespace {

// The parent owns the label, so the tile keeps plain pointers and deletes nothing itself.
QLabel *NamedLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setAccessibleName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A line that keeps its height whether it shows anything or not.
void KeepPlace(QLabel *label)
{
    // sizePolicy() returns a copy, so the changed policy has to be set back on the label to count.
    QSizePolicy policy = label->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
}

// Readable from a few metres at any tile size: the verdict's type grows with
// the tile, never below 24 pt.
constexpr double kMinVerdictPoints = 24;

} // namespace

// bank matters only for the slot wait and the transfer; the other steps ignore it.
QString StepText(int step, int bank)
{
    switch (UpdateStep(step)) {
    case UpdateStep::EnterBoot:
        return SlotTile::tr("entering the boot loader…");
    case UpdateStep::Parameters:
        return SlotTile::tr("sending the parameters…");
    case UpdateStep::Erase:
        return SlotTile::tr("erasing…");
    case UpdateStep::SlotWait:
        return SlotTile::tr("bank %1: waiting for its slot…").arg(bank);
    case UpdateStep::Transfer:
        return SlotTile::tr("bank %1: writing…").arg(bank);
    case UpdateStep::Finish:
        return SlotTile::tr("finishing the last banks…");
    case UpdateStep::Verify:
        return SlotTile::tr("verifying…");
    }
    // Reached by a number that is no listed step: the tile then shows an empty step line.
    return QString();
}

// Several outcomes share one text: a boot timeout, unanswered parameters and an unanswered CRC
// request all read "no answer from the board". A flashed board gets words too, so they must not go
// to setFailure() or endBoard() as they are: there, text that is not empty means a failure.
QString OutcomeText(UpdateOutcome outcome)
{
    switch (outcome) {
    case UpdateOutcome::Flashed:
        return SlotTile::tr("flashed");
    case UpdateOutcome::NoImage:
        return SlotTile::tr("no image");
    case UpdateOutcome::AddressOverflow:
        return SlotTile::tr("the image runs past the address space");
    case UpdateOutcome::NoAdapter:
        return SlotTile::tr("no adapter");
    case UpdateOutcome::PortUnavailable:
        return SlotTile::tr("the adapter's port could not be opened");
    case UpdateOutcome::BootTimeout:
    case UpdateOutcome::ParamsNotAnswered:
    case UpdateOutcome::CrcNotAnswered:
        return SlotTile::tr("no answer from the board");
    case UpdateOutcome::EraseTimeout:
        return SlotTile::tr("the flash was not erased");
    case UpdateOutcome::Slot0Busy:
    case UpdateOutcome::Slot0BusyAtEnd:
        return SlotTile::tr("bank slot 0 stayed busy");
    case UpdateOutcome::Slot1Busy:
    case UpdateOutcome::Slot1BusyAtEnd:
        return SlotTile::tr("bank slot 1 stayed busy");
    case UpdateOutcome::VerdictTimeout:
        return SlotTile::tr("the CRC check never ended");
    case UpdateOutcome::CrcMismatch:
        return SlotTile::tr("CRC mismatch");
    case UpdateOutcome::Cancelled:
        return SlotTile::tr("stopped");
    case UpdateOutcome::PortLost:
        return SlotTile::tr("the adapter was pulled out");
    case UpdateOutcome::BoardReplaced:
        return SlotTile::tr("another board answered mid-update");
    case UpdateOutcome::Checked:
        return SlotTile::tr("checked, nothing flashed");
    case UpdateOutcome::NumbersUnavailable:
        return SlotTile::tr("no serial number to be had");
    }
    // An outcome without a case above still gets a word, though one that does not pass through
    // tr() here.
    return QString(OutcomeWord(outcome));
}

SlotTile::SlotTile(QString slot, const QString &title, bool boardIdField, QWidget *parent)
    : QGroupBox(title, parent), m_slot(std::move(slot))
{
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(this);

    m_state = NamedLabel(tr("State"), this);
    QFont big = m_state->font();
    big.setPointSizeF(kMinVerdictPoints);
    big.setBold(true);
    m_state->setFont(big);
    m_state->setAlignment(Qt::AlignCenter);
    m_state->setWordWrap(true);
    // A child label leaves its background to its parent by default; without this the colours
    // setState() puts in the palette's Window role would not show.
    m_state->setAutoFillBackground(true);
    // Its size is the tile's share, never its text's: a wrapped verdict
    // takes no room from the lines below.
    m_state->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The ignored size policy lets the layout squeeze the label to nothing, so this floor keeps
    // two lines at the smallest type. It is measured after setFont() and does not grow with the
    // type later.
    m_state->setMinimumHeight(m_state->fontMetrics().height() * 2);
    // The verdict is the one row with a stretch factor, so spare height goes to it.
    layout->addWidget(m_state, 1);

    auto *boardRow = new QHBoxLayout;
    m_board = NamedLabel(tr("Board"), this);
    m_boardNumber = NamedLabel(tr("Board number"), this);
    QFont number = m_boardNumber->font();
    number.setPointSizeF(number.pointSizeF() * 1.6);
    number.setBold(true);
    m_board->setFont(number);
    m_boardNumber->setFont(number);
    // This call replaces the flags NamedLabel() set, so the mouse has to be named again beside the
    // keyboard.
    m_boardNumber->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    for (QLabel *label : {m_board, m_boardNumber}) {
        label->setAlignment(Qt::AlignCenter);
        KeepPlace(label);
        label->hide();
        boardRow->addWidget(label, 1);
    }
    layout->addLayout(boardRow);

    auto *stepRow = new QHBoxLayout;
    m_step = NamedLabel(tr("Step"), this);
    m_attempt = NamedLabel(tr("Attempt"), this);
    m_attempt->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont attempt = m_attempt->font();
    attempt.setBold(true);
    m_attempt->setFont(attempt);
    stepRow->addWidget(m_step, 1);
    stepRow->addWidget(m_attempt);
    layout->addLayout(stepRow);

    m_progress = new QProgressBar(this);
    m_progress->setAccessibleName(tr("Progress"));
    // setStep() clamps to this same range.
    m_progress->setRange(0, StepMeter::kWhole);
    m_progress->setValue(0);
    layout->addWidget(m_progress);

    auto *form = new QFormLayout;
    m_serial = NamedLabel(tr("Adapter"), this);
    m_passed = NamedLabel(tr("Passed"), this);
    m_failed = NamedLabel(tr("Failed"), this);
    m_lastLine = NamedLabel(tr("Last line"), this);
    // One line, cut where it must: a long line never makes the tile taller.
    m_lastLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    form->addRow(tr("Adapter:"), m_serial);
    form->addRow(tr("Passed:"), m_passed);
    form->addRow(tr("Failed:"), m_failed);
    form->addRow(tr("Last line:"), m_lastLine);
    layout->addLayout(form);

    auto *row = new QHBoxLayout;
    if (boardIdField) {
        m_boardId = new QLineEdit(this);
        m_boardId->setAccessibleName(tr("Board id"));
        m_boardId->setPlaceholderText(tr("Board id, then Enter"));
        // A blank entry is ignored. The field is emptied before the signal goes out, so it is
        // ready for the next id while the receiver works; id is a copy and survives the clearing.
        connect(m_boardId, &QLineEdit::returnPressed, this, [this] {
            const QString id = m_boardId->text().trimmed();
            if (id.isEmpty())
                return;
            m_boardId->clear();
            emit boardIdEntered(id);
        });
        row->addWidget(m_boardId, 1);
    }
    m_logButton = new QPushButton(tr("Log…"), this);
    m_logButton->setAccessibleName(tr("Log"));
    m_logButton->setAccessibleDescription(tr("The running board's log and the last finished board's"));
    // The tile only passes the click on; the receiver picks the text from boardLog() and
    // finishedLog().
    connect(m_logButton, &QPushButton::clicked, this, &SlotTile::logWanted);
    row->addStretch();
    row->addWidget(m_logButton);
    layout->addLayout(row);

    // The first texts take the same path as later ones, so the accessible descriptions are filled
    // from the start.
    setSerial(QString());
    setCounts(0, 0);
    setText(m_lastLine, QString());
    setText(m_step, QString());
    setText(m_attempt, QString());
    setState(SlotState::Stopped);
}

// The tighter of height and width sets the type: at 800 by 560, 560 / 14 = 40 and 800 / 16 = 50,
// so the verdict gets 40 pt and the counts 24 pt. At 300 by 300 the lower result, 18.75, is raised
// to 24.
void SlotTile::resizeEvent(QResizeEvent *event)
{
    QGroupBox::resizeEvent(event);
    const QSize size = event->size();
    // Two lines of the verdict in a fifth of the tile's height, and a line
    // of a dozen letters across it.
    const double points = std::max(kMinVerdictPoints, std::min(size.height() / 14.0, size.width() / 16.0));
    QFont big = m_state->font();
    // Changes under half a point are skipped, since a new font sets off another layout and
    // dragging the window's edge would do so at nearly every pixel.
    if (std::abs(big.pointSizeF() - points) >= 0.5) {
        big.setPointSizeF(points);
        m_state->setFont(big);
        QFont counts = m_passed->font();
        counts.setPointSizeF(points * 0.6);
        counts.setBold(true);
        m_passed->setFont(counts);
        m_failed->setFont(counts);
    }
}

// Setting a label's text past this method would leave a screen reader with the previous
// description.
void SlotTile::setText(QLabel *label, const QString &text)
{
    label->setText(text);
    // Qt's labels give screen readers their name only: the text goes along
    // as the description.
    label->setAccessibleDescription(text);
}

void SlotTile::setSerial(const QString &serial)
{
    setText(m_serial, serial.isEmpty() ? tr("unknown") : serial);
}

// The bare id and number are kept beside the labels because endBoard() builds its title from them
// and setBoardNumber() passes the stored id back in. In that case id refers to m_boardIdText
// itself, and the self-assignment changes nothing.
void SlotTile::setBoard(const QString &id, const QString &number)
{
    m_boardIdText = id;
    m_boardNumberText = number;
    setText(m_board, id);
    m_board->setVisible(!id.isEmpty());
    setText(m_boardNumber, number.isEmpty() ? QString() : tr("No. %1").arg(number));
    m_boardNumber->setVisible(!number.isEmpty());
}

// Attempt 2 of 3 shows "attempt 2 of 3"; attempt 1 blanks the line, which is how startBoardLog()
// clears it.
void SlotTile::setAttempt(int attempt, int attempts)
{
    setText(m_attempt, attempt > 1 ? tr("attempt %1 of %2").arg(attempt).arg(attempts) : QString());
}

// Only stores the words: the label shows them at the next setState(), so a failure set after that
// call stays unseen until another one.
void SlotTile::setFailure(const QString &outcomeWords)
{
    m_failure = outcomeWords;
}

// An invalid colour gives the bar the tile's own highlight back, undoing the last verdict's green
// or red.
void SlotTile::colourBar(const QColor &colour)
{
    QPalette palette = m_progress->palette();
    if (colour.isValid())
        palette.setColor(QPalette::Highlight, colour);
    else
        palette.setColor(QPalette::Highlight, this->palette().color(QPalette::Highlight));
    m_progress->setPalette(palette);
}

// Example: Failed with "CRC mismatch" shows "FAILED: CRC mismatch" on red; RemoveBoard then shows
// "FAILED: CRC mismatch: remove the board", still red; Updating drops the verdict and shows
// "flashing" on yellow.
void SlotTile::setState(SlotState state)
{
    m_current = state;
    // A board's verdict stays in view, in its colour, until the next board's
    // update starts: an operator who looked away must still see a failure
    // after the board is off the fixture.
    if (state == SlotState::Passed || state == SlotState::Failed)
        m_verdict = state;
    else if (state == SlotState::Updating)
        m_verdict = SlotState::Stopped;
    const QString failed = m_failure.isEmpty() ? tr("FAILED") : tr("FAILED: %1").arg(m_failure);
    const QString verdict = m_verdict == SlotState::Passed ? tr("passed")
                          : m_verdict == SlotState::Failed ? failed
                                                           : QString();
    QString text;
    // Stays invalid for waiting and stopped, which then keep the tile's own colours.
    QColor background;
    switch (state) {
    case SlotState::Unplugged:
        text = tr("no adapter");
        background = QColor(0xd0, 0xd0, 0xd0);
        break;
    case SlotState::Waiting:
        text = tr("waiting for a board");
        break;
    case SlotState::Updating:
        text = tr("flashing");
        background = QColor(0xff, 0xe0, 0x80);
        break;
    case SlotState::Passed:
    case SlotState::Failed:
        break;
    case SlotState::RemoveBoard:
        text = tr("remove the board");
        background = QColor(0xa0, 0xc8, 0xff);
        break;
    case SlotState::Stopped:
        text = tr("stopped");
        break;
    }
    // A verdict's colour overrides the state's, so the blue of "remove the board" and the grey of
    // "no adapter" appear only when no verdict is held. Passed and Failed bring no text of their
    // own, so the verdict stands alone there.
    if (!verdict.isEmpty()) {
        text = text.isEmpty() ? verdict : QStringLiteral("%1: %2").arg(verdict, text);
        background = m_verdict == SlotState::Passed ? QColor(0x80, 0xe0, 0x80) : QColor(0xff, 0x80, 0x80);
    }
    // Starting from the tile's palette, not the label's, drops the previous state's colour.
    QPalette palette = this->palette();
    if (background.isValid()) {
        palette.setColor(QPalette::Window, background);
        // The backgrounds are light whatever the desktop's theme, and a dark theme's pale text
        // would be hard to read on them.
        palette.setColor(QPalette::WindowText, Qt::black);
    }
    m_state->setPalette(palette);
    setText(m_state, text);
    // The bar ends in the verdict's colour, where the update reached: full
    // and green only for a board whose CRC matched.
    if (state == SlotState::Passed)
        colourBar(QColor(0x20, 0xa0, 0x20));
    else if (state == SlotState::Failed)
        colourBar(QColor(0xd0, 0x20, 0x20));
    // While a verdict is held, the bar and step stay where the update ended; startBoardLog()
    // resets them for the next board.
    if (state == SlotState::Waiting && m_verdict == SlotState::Stopped) {
        m_progress->setValue(0);
        setText(m_step, QString());
    }
}

// Leaves the stored state and verdict alone, so the next setState() paints over this.
void SlotTile::showPresence(bool present)
{
    QPalette palette = this->palette();
    if (!present) {
        palette.setColor(QPalette::Window, QColor(0xd0, 0xd0, 0xd0));
        palette.setColor(QPalette::WindowText, Qt::black);
    }
    m_state->setPalette(palette);
    setText(m_state, present ? tr("adapter ready") : tr("no adapter"));
}

// Changes the words only; the background stays as last painted.
void SlotTile::showOpening()
{
    setText(m_state, tr("opening records…"));
}

// Disabling the tile disables its children too, the log button and the id field included, and
// setBoardIdEnabled(true) cannot wake the field while the tile is off.
void SlotTile::showNotInProfile()
{
    setEnabled(false);
    setText(m_state, tr("not in this profile"));
}

// Takes totals, not increments.
void SlotTile::setCounts(qint64 passed, qint64 failed)
{
    setText(m_passed, QString::number(passed));
    setText(m_failed, QString::number(failed));
}

// The finished title and log are left alone, so the last board's log can still be opened while
// this one runs. The verdict label is not repainted here; that waits for setState().
void SlotTile::startBoardLog()
{
    m_log.clear();
    m_failure.clear();
    m_cause.clear();
    m_running = true;
    setAttempt(1, 1);
    setText(m_step, QString());
    m_progress->setValue(0);
    colourBar(QColor());
}

// An empty cause clears the stored one but leaves the last line in view, so a passed board keeps
// its final log line there.
void SlotTile::setCause(const QString &cause)
{
    m_cause = cause;
    if (!cause.isEmpty())
        setText(m_lastLine, cause);
}

// Needs the board's id and number from setBoard() beforehand. It does not touch the large label,
// which setState() paints.
void SlotTile::endBoard(const QString &outcomeWords, const QString &cause)
{
    setFailure(outcomeWords);
    setCause(cause);
    // Its log is the finished board's from now on, until the next one ends.
    m_running = false;
    const QString verdict = m_failure.isEmpty() ? tr("passed") : tr("FAILED: %1").arg(m_failure);
    // The title takes the number first, then the id, then the tile's own title: number 42 that
    // passed gives "No. 42 — passed".
    m_finishedTitle =
        QStringLiteral("%1 — %2").arg(m_boardNumberText.isEmpty() ? (m_boardIdText.isEmpty() ? title() : m_boardIdText)
                                                                  : tr("No. %1").arg(m_boardNumberText),
                                      verdict);
    // Taken after setCause(), so a failure's cause is in it, and as finished text, because
    // startBoardLog() will empty the lines it is made from.
    m_finishedLog = boardLog();
}

// Shown only, not added to the log; the next log line replaces it.
void SlotTile::setHalted(const QString &why)
{
    setText(m_lastLine, why);
}

// Like setHalted(), this stays out of boardLog().
void SlotTile::setHookFailure(const QString &what)
{
    setText(m_lastLine, what);
}

// Fills just the log and cause of a temporary record, so the text comes from the same LogText()
// that takes whole records.
QString SlotTile::boardLog() const
{
    FlashRecord shown;
    shown.log = RecordLogText(m_log);
    shown.detail = m_cause;
    return LogText(shown);
}

// Lines stay in order of arrival and are not sorted by ms. The code is left empty because only the
// text reaches the tile.
void SlotTile::addLogLine(const QString &line, qint64 ms)
{
    m_log << RecordLogLine{.offsetMs = ms, .code = {}, .text = line};
    setText(m_lastLine, line);
}

void SlotTile::setStep(int done, int step, int bank)
{
    // QProgressBar ignores a value outside its range, which would leave the bar at its old place;
    // clamped, -5 becomes 0 and anything too large shows full.
    m_progress->setValue(std::clamp(done, 0, StepMeter::kWhole));
    setText(m_step, step < 0 ? QString() : StepText(step, bank));
}

void SlotTile::setBoardIdEnabled(bool enabled)
{
    // The field exists only in tiles built with boardIdField; in others the call does nothing.
    if (m_boardId)
        m_boardId->setEnabled(enabled);
}

} // namespace quillmar
