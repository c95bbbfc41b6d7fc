// Numbers taken from one pool per second: 8 takers at once (threads, each its
// own connection, as 8 stations on one server) and, for comparison, 1, in
// PostgreSQL on its Unix socket and in an SQLite file (WAL, synchronous
// FULL). Timed from when every taker is connected until the last is done;
// with each taker's median time per number.
//
// Exits non-zero when a number is given twice or skipped.
#include "recordslocation.h"
#include "recordsstore.h"
#include "throwawaypostgres.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

using namespace quillmar;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNumbers = 4000; // per run, shared out among its takers
constexpr quint64 kFirst = 1;

// The defaults describe a failed run: exact starts false, so an early return can never read as a
// pass.
struct Run
{
    double perSecond = 0;
    double medianMs = 0;
    bool exact = false; // every number once, none skipped
    QString error;
};

Run Take(const RecordsLocation &where, const QString &pool, int takers)
{
    Run run;
    {
        // The pool is made through a store of its own, gone before the takers connect. Any result
        // but Made ends the run, since a pool already drawn from would not start at kFirst.
        RecordsStore store;
        if (!store.open(where, &run.error) || store.makeNumberPool(pool, kFirst, &run.error) != PoolMade::Made)
            return run;
    }
    // Integer division: 8 takers get 500 numbers each. A count that does not divide kNumbers would
    // take fewer in all, which is why the check below multiplies back instead of using kNumbers.
    const int each = kNumbers / takers;
    // One place more than the takers, for the main thread, which arrives last and waits with them.
    std::latch connected(takers + 1);
    std::latch go(1);
    std::mutex lock;
    std::vector<quint64> numbers;
    std::vector<double> samples;
    std::vector<std::thread> threads;
    threads.reserve(size_t(takers));
    for (int t = 0; t < takers; ++t) {
        threads.emplace_back([&] {
            RecordsStore store;
            QString error;
            const bool open = store.open(where, &error);
            // Counted down even when the open failed; otherwise the main thread would wait
            // forever.
            connected.count_down();
            go.wait();
            std::vector<quint64> mine;
            std::vector<double> times;
            for (int i = 0; open && i < each; ++i) {
                const auto start = Clock::now();
                const TakenNumber taken = store.takeNumber(pool, UINT64_MAX, &error);
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (taken.kind != TakenNumber::Kind::Taken)
                    break;
                mine.push_back(taken.number);
            }
            // Each taker gathers its results privately and merges them once at the end, so this
            // lock never comes between two timed takes.
            std::lock_guard guard(lock);
            numbers.insert(numbers.end(), mine.begin(), mine.end());
            samples.insert(samples.end(), times.begin(), times.end());
            if (int(mine.size()) != each)
                run.error = error.isEmpty() ? QStringLiteral("a taker came away short") : error;
        });
    }
    connected.arrive_and_wait();
    // Read before the gate opens, so no take can happen ahead of the clock.
    const auto start = Clock::now();
    go.count_down();
    for (std::thread &t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(numbers.begin(), numbers.end());
    std::sort(samples.begin(), samples.end());
    run.perSecond = double(numbers.size()) / seconds;
    // The median over all takers' samples together; with 4000 samples it is the one at index 2000.
    run.medianMs = samples.empty() ? 0 : samples[samples.size() / 2];
    // The size and both ends alone would miss a 7 given twice with 8 skipped: still 4000 numbers
    // from 1 to 4000. Sorting puts the two 7s side by side, where adjacent_find sees them.
    run.exact = numbers.size() == size_t(each) * size_t(takers) && !numbers.empty() && numbers.front() == kFirst
             && numbers.back() == kFirst + numbers.size() - 1
             && std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
    return run;
}

bool Row(const char *store, const RecordsLocation &where, int takers)
{
    // The pool is named after the taker count, so the runs with 8 and 1 on one store each start
    // from a fresh pool.
    const Run run = Take(where, QStringLiteral("takers%1").arg(takers), takers);
    if (!run.error.isEmpty()) {
        std::printf("%-34s %s\n", store, qPrintable(run.error));
        return false;
    }
    std::printf("%-12s %7d %9.0f %12.3f  %s\n", store, takers, run.perSecond, run.medianMs,
                run.exact ? "each once, none skipped" : "MISMATCH");
    return run.exact;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    std::printf("%d numbers per run, shared out among the takers\n", kNumbers);
    std::printf("%-12s %7s %9s %12s  %s\n", "store", "takers", "numbers/s", "median ms", "numbers");
    bool exact = true;

    ThrowawayPostgres server;
    if (server.isRunning()) {
        QString error;
        const auto pg = ParseRecordsLocation(server.uri(), &error);
        // Row stands left of && so that it still runs after an earlier row has failed.
        exact = Row("PostgreSQL", *pg, 8) && exact;
        exact = Row("PostgreSQL", *pg, 1) && exact;
    } else {
        // A skipped server leaves exact as it was; the exit code then rests on SQLite alone.
        std::printf("PostgreSQL skipped: %s\n", qPrintable(server.error()));
    }
    RecordsLocation file;
    file.kind = RecordsLocation::Kind::Sqlite;
    file.path = dir.filePath(QStringLiteral("numbers.sqlite"));
    exact = Row("SQLite", file, 8) && exact;
    exact = Row("SQLite", file, 1) && exact;
    return exact ? 0 : 1;
}
