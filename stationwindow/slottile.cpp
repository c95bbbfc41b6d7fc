#include "slottile.h"

#include "recordsrender.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace quillmar {

namespace {

QLabel *NamedLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setAccessibleName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

SlotTile::SlotTile(QString slot, const QString &label, bool boardIdField, QWidget *parent)
    : QGroupBox(tr("Slot %1").arg(label), parent), m_slot(std::move(slot))
{
    setAccessibleName(title());
    auto *layout = new QVBoxLayout(this);

    m_state = NamedLabel(tr("State"), this);
    QFont big = m_state->font();
    big.setPointSizeF(big.pointSizeF() * 2.0);
    big.setBold(true);
    m_state->setFont(big);
    m_state->setAlignment(Qt::AlignCenter);
    m_state->setWordWrap(true);
    m_state->setAutoFillBackground(true);
    m_state->setMinimumHeight(m_state->fontMetrics().height() * 2);
    layout->addWidget(m_state);

    m_boardNumber = NamedLabel(tr("Board number"), this);
    QFont number = m_boardNumber->font();
    number.setPointSizeF(number.pointSizeF() * 1.6);
    number.setBold(true);
    m_boardNumber->setFont(number);
    m_boardNumber->setAlignment(Qt::AlignCenter);
    m_boardNumber->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_boardNumber->hide();
    layout->addWidget(m_boardNumber);

    m_progress = new QProgressBar(this);
    m_progress->setAccessibleName(tr("Progress"));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    layout->addWidget(m_progress);

    auto *form = new QFormLayout;
    m_serial = NamedLabel(tr("Serial"), this);
    m_passed = NamedLabel(tr("Passed"), this);
    m_failed = NamedLabel(tr("Failed"), this);
    m_lastLine = NamedLabel(tr("Last line"), this);
    m_lastLine->setWordWrap(true);
    form->addRow(tr("Serial:"), m_serial);
    form->addRow(tr("Passed:"), m_passed);
    form->addRow(tr("Failed:"), m_failed);
    form->addRow(tr("Last line:"), m_lastLine);
    layout->addLayout(form);

    auto *row = new QHBoxLayout;
    if (boardIdField) {
        m_boardId = new QLineEdit(this);
        m_boardId->setAccessibleName(tr("Board id"));
        m_boardId->setPlaceholderText(tr("Board id, then Enter"));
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
    m_logButton->setAccessibleDescription(tr("The log of the slot's last board"));
    connect(m_logButton, &QPushButton::clicked, this, &SlotTile::logWanted);
    row->addStretch();
    row->addWidget(m_logButton);
    layout->addLayout(row);

    setSerial(QString());
    setCounts(0, 0);
    setText(m_lastLine, QString());
    setState(SlotState::Stopped);
}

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

void SlotTile::setBoardNumber(const QString &number)
{
    setText(m_boardNumber, number.isEmpty() ? QString() : tr("No. %1").arg(number));
    m_boardNumber->setVisible(!number.isEmpty());
}

void SlotTile::setFailure(const QString &outcomeWords)
{
    m_failure = outcomeWords;
}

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
    if (!verdict.isEmpty()) {
        text = text.isEmpty() ? verdict : QStringLiteral("%1: %2").arg(verdict, text);
        background = m_verdict == SlotState::Passed ? QColor(0x80, 0xe0, 0x80) : QColor(0xff, 0x80, 0x80);
    }
    QPalette palette = this->palette();
    if (background.isValid()) {
        palette.setColor(QPalette::Window, background);
        palette.setColor(QPalette::WindowText, Qt::black);
    }
    m_state->setPalette(palette);
    setText(m_state, text);
    if (state == SlotState::Waiting) {
        m_progress->setRange(0, 1);
        m_progress->setValue(0);
    }
}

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

void SlotTile::showOpening()
{
    setText(m_state, tr("opening records…"));
}

void SlotTile::showNotInProfile()
{
    setEnabled(false);
    setText(m_state, tr("not in this profile"));
}

void SlotTile::setCounts(int passed, int failed)
{
    setText(m_passed, QString::number(passed));
    setText(m_failed, QString::number(failed));
}

void SlotTile::startBoardLog()
{
    m_log.clear();
    m_failure.clear();
    m_cause.clear();
}

void SlotTile::setCause(const QString &cause)
{
    m_cause = cause;
    if (!cause.isEmpty())
        setText(m_lastLine, cause);
}

void SlotTile::setHalted(const QString &why)
{
    setText(m_lastLine, why);
}

void SlotTile::setHookFailure(const QString &what)
{
    setText(m_lastLine, what);
}

QString SlotTile::boardLog() const
{
    FlashRecord shown;
    shown.log = RecordLogText(m_log);
    shown.detail = m_cause;
    return LogText(shown);
}

void SlotTile::addLogLine(const QString &line, qint64 ms)
{
    m_log << RecordLogLine{.offsetMs = ms, .text = line};
    setText(m_lastLine, line);
}

void SlotTile::setProgressMaximum(int maximum)
{
    m_progress->setRange(0, qMax(1, maximum));
    m_progress->setValue(0);
}

void SlotTile::setProgress(int position)
{
    m_progress->setValue(position);
}

void SlotTile::advanceProgress(int n)
{
    m_progress->setValue(qMin(m_progress->maximum(), m_progress->value() + n));
}

void SlotTile::setBoardIdEnabled(bool enabled)
{
    if (m_boardId)
        m_boardId->setEnabled(enabled);
}

} // namespace quillmar
