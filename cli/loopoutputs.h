#pragma once

#include "flashoutputs.h"
#include "options.h"
#include "slotevents.h"

#include <memory>

namespace quillmar {

class Console;
class JsonOutputs;
class LoopWatch;

// What one slot of the automatic loop shows: its updates' log lines and
// progress as for one update, every line led by the slot; its state as the
// slot's part of the status line on a terminal; with --json, `slot` events
// for its states, a `board` event as each board arrives and the board's
// numbers in every result.
class LoopOutputs : public ForwardingSlotOutputs<SlotEvents, FlashOutputs>
{
public:
    // watch, when given, hears of the slot's states and boards too.
    LoopOutputs(const FlashOptions &options, Console &console, const QString &slot, LoopWatch *watch = nullptr);
    ~LoopOutputs() override;
    LoopOutputs(const LoopOutputs &) = delete;
    LoopOutputs &operator=(const LoopOutputs &) = delete;

    // Where the image goes, for the boards' verdict lines.
    void setStartAddress(quint32 address) { inner().setStartAddress(address); }

    void portOpened(const QString &portName) override;
    void stateChanged(SlotState state, const QString &port) override;
    void boardArrived(const BoardTicket &board) override;
    void boardEnded(const BoardReport &report) override;
    void halted(const QString &why) override;
    // With --json a `hook` event; else a line on stderr when it failed.
    void hookEnded(const BoardTicket &board, const HookReport &hook) override;

    // The slot's part of the status line for a state, given how the last
    // board ended (none yet: nullopt).
    static QString statusText(SlotState state, std::optional<bool> lastPassed);

private:
    Console &m_console;
    const QString m_slot;
    const bool m_statusLine;
    JsonOutputs *const m_json; // the inner outputs, when the options ask for JSON
    std::optional<bool> m_lastPassed;
    QString m_serial; // of the adapter the board is on
    LoopWatch *const m_watch;
};

} // namespace quillmar
