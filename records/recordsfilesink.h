#pragma once

#include "recordslocation.h"
#include "recordssink.h"

#include <atomic>

namespace quillmar {

// The records in an SQLite file. There is nowhere else to put them: a record
// the file does not take (locked past the busy time-out, a full disk) is not
// kept, and the run says so.
class RecordsFileSink final : public RecordsSink
{
public:
    RecordsFileSink(RecordsLocation location, RecordsNotice notice);

    bool open(QString *error) override;
    bool store(const FlashRecord &record) override;
    std::optional<Clock::time_point> retryAt() const override { return std::nullopt; }
    void retry() override {}
    void close() override { m_file.reset(); }

    bool spooling() const override { return false; }
    void hurry(std::chrono::milliseconds limit) override { m_file.hurry(limit); }
    void giveUp() override;

private:
    const RecordsLocation m_location;
    const RecordsNotice m_notice;
    SinkStore m_file;
    std::atomic<bool> m_givenUp{false};
};

} // namespace quillmar
