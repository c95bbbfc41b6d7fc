#pragma once

#include "flashrecord.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmar {

class RecordsStore;

// What the records' writer says to the run: that the records go to the spool,
// that it has been emptied, that a record could not be kept.
using RecordsNotice = std::function<void(const QString &)>;

// Where a RecordsWriter's records go, chosen once when the writer is made:
// a file (RecordsFileSink) or a server with a spool for the records it cannot
// take at the moment (RecordsServerSink). The writer's thread makes every
// call but spooling(), hurry() and giveUp(), which may come from any thread.
class RecordsSink
{
public:
    using Clock = std::chrono::steady_clock;

    virtual ~RecordsSink() = default;

    // Before the first record. False with the reason when no record can be
    // kept at all.
    virtual bool open(QString *error) = 0;
    // Whether the record was kept.
    virtual bool store(const FlashRecord &record) = 0;
    // When the records set aside (in the spool) are next to be sent on; none
    // while nothing is set aside.
    virtual std::optional<Clock::time_point> retryAt() const = 0;
    // Sends on what is set aside, if anything is.
    virtual void retry() = 0;
    // The last call: says what is still set aside, and drops the connections,
    // which belong to the writer's thread.
    virtual void close() = 0;

    // Whether records are being set aside now.
    virtual bool spooling() const = 0;
    // Every statement, the one under way included, may take at most `limit`
    // from now on.
    virtual void hurry(std::chrono::milliseconds limit) = 0;
    // The run's end came first: the statement under way is cut, and the
    // records left are not tried where they belong again.
    virtual void giveUp() = 0;
};

// One store a sink holds (or a slot's numbering): the writer's thread makes,
// uses and drops it, while other threads may shorten its statements. A hurry
// holds for a store made later too.
class SinkStore
{
public:
    SinkStore();
    ~SinkStore();
    SinkStore(const SinkStore &) = delete;
    SinkStore &operator=(const SinkStore &) = delete;

    // The writer's thread.
    RecordsStore &make();
    void reset();
    RecordsStore *get() const { return m_store.get(); }
    RecordsStore *operator->() const { return m_store.get(); }
    explicit operator bool() const { return m_store != nullptr; }

    // Any thread: this store's statements and those of every one made later
    // take at most `limit`.
    void hurry(std::chrono::milliseconds limit);
    // Any thread: this store's statement under way ends at once, and so does
    // every later one.
    void cut();

private:
    mutable std::mutex m_lock; // the pointer, for the other threads
    std::unique_ptr<RecordsStore> m_store;
    std::optional<std::chrono::milliseconds> m_hurried;
};

} // namespace quillmar
