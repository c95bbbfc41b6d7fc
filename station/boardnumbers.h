#pragma once

#include "image.h"
#include "numberplace.h"
#include "recordslocation.h"
#include "recordssink.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

namespace quillmar {

class RecordsStore;

// How a run numbers its boards: where the number goes, and the pool in the
// records store it comes from.
struct BoardNumbering
{
    NumberPlace place;
    QString pool;
    RecordsLocation location;
};

// A board's number and the image that carries it.
struct NumberedBoard
{
    quint64 number = 0;
    std::shared_ptr<const Image> image;
};

// The words for a slot that cannot number its next board, said as it stops
// taking boards.
QString NumbersUnavailable(const QString &why);

// Takes numbers for one slot. Its connection to the records store is the
// slot thread's own (a database connection belongs to the thread that opens
// it): made at the first take, and closed by close() on that same thread.
class NumberTaker
{
public:
    explicit NumberTaker(BoardNumbering numbering);
    ~NumberTaker();
    NumberTaker(const NumberTaker &) = delete;
    NumberTaker &operator=(const NumberTaker &) = delete;

    // The pool's next number, never given to any other board, written into
    // a copy of the image; or why there is none, in NumbersUnavailable's
    // words. A board is never flashed without its number, nor with one
    // another station may also take: a store that cannot be reached gives
    // none, whatever the records' spool would do for a record.
    std::variant<NumberedBoard, QString> take(const Image &image, quint32 start);
    void close();
    // From any thread, at a stop: the take under way ends without waiting
    // (for a locked file, a slow server), and no later one is tried.
    void cut();

private:
    const BoardNumbering m_numbering;
    SinkStore m_store;
    std::atomic<bool> m_cut{false};
};

// Before a run: the pool ready to give numbers (made at `first`, or at 1 when
// it does not exist and no first number was asked for). The refusal, and
// whether it is the command line's fault (a first number for a pool that
// exists) or the store's (not reachable).
struct PoolRefusal
{
    QString text;
    bool badArguments = false;
};
std::optional<PoolRefusal> PreparePool(const BoardNumbering &numbering, std::optional<quint64> first);
// What PreparePool would refuse, with nothing made: a pool that is missing
// stays missing, so that the run it checks for starts it where it was told.
std::optional<PoolRefusal> CheckPool(const BoardNumbering &numbering, std::optional<quint64> first);
// The same through a store of the caller's, which another thread may shorten
// (RecordsStore::shorten) to call the preparation off.
std::optional<PoolRefusal> PreparePool(const BoardNumbering &numbering, std::optional<quint64> first,
                                       RecordsStore &store);

} // namespace quillmar
