/*
 * Reports one slot of the automatic loop, where board after board passes through the same slot. It
 * wraps a JSON or text output for the updates themselves and adds what happens around them: slot
 * states, arriving boards, halts and result hooks. The board's serial number and the last verdict
 * are kept between calls, so boardArrived() has to come before the port event that carries the
 * serial, and boardEnded() before the state that shows the verdict. An optional watch is told of
 * states, arrivals and ends whatever the output form.
 */
#include "loopoutputs.h"

#include "console.h"
#include "jsonoutputs.h"
#include "loopwatch.h"
#include "printable.h"
#include "resultline.h"
#include "textoutputs.h"

#include <QJsonObject>

#include <cmath>

namespace quillmar {

namespace {

std::unique_ptr<FlashOutputs> SlotOutputsFor(const FlashOptions &options, Console &console, const QString &slot)
{
    // The serial number is left empty because no board is there yet when the slot's output is
    // made; the slot's name serves as the line prefix.
    if (options.json)
        return std::make_unique<JsonOutputs>(console, slot, QString(), true, options.progress, options.quiet);
    return std::make_unique<TextOutputs>(console, slot, QString(), true, options.progress, options.quiet);
}

} // namespace

// m_json points into the output handed to the base class and is not owned here. The cast holds
// because SlotOutputsFor() chose the type by the same options.json; null means text form.
LoopOutputs::LoopOutputs(const FlashOptions &options, Console &console, const QString &slot, LoopWatch *watch)
    : ForwardingSlotOutputs(SlotOutputsFor(options, console, slot)), m_console(console), m_slot(slot),
      m_statusLine(!options.quiet && options.progress == ProgressMode::Auto),
      m_json(options.json ? static_cast<JsonOutputs *>(&inner()) : nullptr), m_watch(watch)
{
}

LoopOutputs::~LoopOutputs() = default;

void LoopOutputs::portOpened(const QString &portName)
{
    // The slot's adapter may be another one by now: its serial number is
    // the board's.
    if (m_json)
        m_json->event(QStringLiteral("port"),
                      {{QStringLiteral("port"), portName}, {QStringLiteral("serial"), m_serial}});
    else
        inner().portOpened(portName);
}

QString LoopOutputs::statusText(SlotState state, std::optional<bool> lastPassed)
{
    const QString verdict =
        lastPassed ? (*lastPassed ? QStringLiteral("passed") : QStringLiteral("failed")) : QString();
    switch (state) {
    case SlotState::Unplugged:
        return QStringLiteral("unplugged");
    case SlotState::Waiting:
        return QStringLiteral("waiting");
    case SlotState::Updating:
        return QStringLiteral("0%");
    case SlotState::Passed:
        return QStringLiteral("passed");
    case SlotState::Failed:
        return QStringLiteral("failed");
    // The one state that uses the last verdict: "remove board (failed)" after a failure, plain
    // "remove board" while no board has ended yet.
    case SlotState::RemoveBoard:
        return verdict.isEmpty() ? QStringLiteral("remove board") : QStringLiteral("remove board (%1)").arg(verdict);
    case SlotState::Stopped:
        return QStringLiteral("stopped");
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new state is not handled.
    return QString();
}

void LoopOutputs::stateChanged(SlotState state, const QString &port)
{
    if (m_watch)
        m_watch->stateChanged(m_slot, state);
    if (m_statusLine)
        m_console.progress(m_slot, statusText(state, m_lastPassed));
    if (m_json)
        m_json->event(QStringLiteral("slot"), {{QStringLiteral("slot"), m_slot},
                                               {QStringLiteral("state"), QString(SlotStateWord(state))},
                                               {QStringLiteral("device"), port}});
}

void LoopOutputs::boardArrived(const BoardTicket &board)
{
    m_serial = board.serial;
    if (m_watch)
        m_watch->boardArrived();
    if (!m_json)
        return;
    const QJsonObject numbers = BoardFields(m_slot, board);
    // Set once here, the numbers go into every later result until the next board replaces them.
    m_json->setResultFields(numbers);
    m_json->event(QStringLiteral("board"), numbers);
}

void LoopOutputs::halted(const QString &why)
{
    if (m_json)
        m_json->event(QStringLiteral("halted"), {{QStringLiteral("slot"), m_slot}, {QStringLiteral("reason"), why}});
    else
        m_console.complain(QStringLiteral("%1: %2").arg(m_slot, why));
}

void LoopOutputs::hookEnded(const BoardTicket &board, const HookReport &hook)
{
    if (m_json) {
        QJsonObject fields{{QStringLiteral("slot"), m_slot},
                           {QStringLiteral("board"), board.inRun},
                           {QStringLiteral("program"), hook.program},
                           {QStringLiteral("status"), hook.status()},
                           {QStringLiteral("stderr"), hook.detail},
                           {QStringLiteral("seconds"), std::round(hook.seconds * 1000) / 1000}};
        // An exit code means something only if the program ran to its own exit; for other ends the
        // key is missing and the status text tells what happened.
        if (hook.end == HookReport::End::Exited)
            fields.insert(QStringLiteral("exit"), hook.exitCode);
        m_json->event(QStringLiteral("hook"), fields);
        return;
    }
    // In text form only a hook that went wrong gets a line; the JSON event above is sent for
    // successes as well.
    if (hook.ok())
        return;
    QString line = QStringLiteral("%1: board %2: result hook %3: %4")
                       .arg(Printable(m_slot))
                       .arg(board.inRun)
                       .arg(Printable(hook.program), hook.status());
    if (!hook.detail.isEmpty())
        line += QStringLiteral(": ") + Printable(hook.detail);
    m_console.complain(line);
}

void LoopOutputs::boardEnded(const BoardReport &report)
{
    // Stays until the next board ends, so a later board's arrival does not clear it.
    m_lastPassed = report.passed();
    if (m_watch)
        m_watch->boardEnded(report);
}

} // namespace quillmar
