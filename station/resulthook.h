#pragma once

#include "hookreport.h"
#include "slotevents.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace quillmar {

class RecordsWriter;

// A program the station runs after each board's final result: a label
// printer, a line's MES. An argument vector, never a shell's string.
struct HookSettings
{
    QStringList argv; // the program (as resolved by CheckHookProgram) and its arguments
    std::chrono::milliseconds timeout = kDefaultTimeout;
    // SHA-256 of the run's image, for boards whose record does not say it.
    QString imageSha256;

    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};
    static constexpr std::chrono::milliseconds kMaxTimeout{3600 * 1000};
    // Between the SIGTERM past the time-out and the SIGKILL.
    static constexpr std::chrono::milliseconds kKillGrace{2000};
};

// The program a hook names, as it will be run: a path with a slash as the
// file system finds it, a bare name looked up in PATH once, now. The refusal
// when it is no file that may be run.
std::variant<QString, QString> CheckHookProgram(const QString &program);

// Runs the hook for every slot of a run, each on its slot's thread: while a
// slot's hook runs that slot takes no board, and the others go on.
//
// Each run is a process group of its own, started with no signal blocked and
// SIGPIPE, SIGINT, SIGTERM and SIGHUP at their defaults (the station blocks
// or ignores them), its stdout discarded (stdout may be the station's JSON
// stream), at most its time-out long: then the group gets SIGTERM, and
// SIGKILL kKillGrace later. A first stop of the station
// leaves running hooks to end within their time-out; cancel() (the second
// stop) ends them at once, and every later one before it starts.
class ResultHook
{
public:
    // writer: where each board's record is rewritten with the hook's status;
    // none without records.
    ResultHook(HookSettings settings, RecordsWriter *writer);

    // From any thread.
    void cancel();

    // Runs the hook once with `input` on its stdin and `environment` its
    // environment; returns when it has ended.
    HookReport run(const QByteArray &input, const QProcessEnvironment &environment) const;

    // The slot's events, seen by the hook: after each board's end the hook
    // runs, and what it did goes on to `events` (SlotEvents::hookEnded) and
    // onto the board's record.
    std::unique_ptr<SlotEvents> observe(std::unique_ptr<SlotEvents> events, const QString &slot);

    RecordsWriter *writer() const { return m_writer; }
    const HookSettings &settings() const { return m_settings; }

private:
    const HookSettings m_settings;
    RecordsWriter *const m_writer;
    std::atomic<bool> m_cancelled{false};
};

// `events` seen by `hook`, or as they are when the run has none: the one
// line where a run attaches its hook. It wraps the front end's events before
// the records' RecordedEvents wrap them, so that it hears of each attempt with
// its record (AttemptReport::record) and rewrites that record.
std::unique_ptr<SlotEvents> WithResultHook(ResultHook *hook, std::unique_ptr<SlotEvents> events, const QString &slot);

} // namespace quillmar
