#pragma once

#include "image.h"
#include "numberplace.h"
#include "recordslocation.h"

#include <QString>

#include <memory>
#include <mutex>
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

// A stop, for the records waits of a numbering: from any thread, it ends the
// wait under way on the store watched and every later one at once, where a
// locked file or a silent server would keep it for seconds. A call that need
// not wait still goes through.
class NumbersCut
{
public:
    void cut();
    bool isCut() const;
    // The store a cut reaches while it is in use; nullptr before it goes.
    void watch(RecordsStore *store);

private:
    mutable std::mutex m_mutex;
    RecordsStore *m_store = nullptr;
    bool m_cut = false;
};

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
    // From any thread, at a stop: the take under way and every later one end
    // without waiting.
    void cut() { m_cut.cut(); }

private:
    void dropStore();

    const BoardNumbering m_numbering;
    std::unique_ptr<RecordsStore> m_store;
    NumbersCut m_cut;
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
// `cut`, when given, ends its waits at a stop.
std::optional<PoolRefusal> PreparePool(const BoardNumbering &numbering, std::optional<quint64> first,
                                       NumbersCut *cut = nullptr);

} // namespace quillmar
