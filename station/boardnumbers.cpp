/*
 * Gives each board the next number from a named pool in the records store and builds the image
 * that carries it. PreparePool or CheckPool settles whether the pool can be used, and both report
 * a problem as a PoolRefusal, with no value meaning all is well. NumberTaker then opens the store
 * on the first take and keeps it for later boards, dropping it after a failure so that the next
 * board reconnects. Failures come back as text for the operator rather than as exceptions.
 */
#include "boardnumbers.h"

#include "printable.h"
#include "recordsstore.h"

namespace quillmar {

namespace {

QString PoolName(const QString &pool)
{
    return QStringLiteral("\"%1\"").arg(Printable(pool));
}

// The pool's store could not be reached or read: the numbers are unavailable.
PoolRefusal Unreachable(const BoardNumbering &numbering, const QString &error)
{
    // For a Postgres location the store's own error text is left out in favour of a fixed phrase;
    // for other kinds it is shown after passing through redacted().
    const bool server = numbering.location.kind == RecordsLocation::Kind::Postgres;
    return PoolRefusal{
        NumbersUnavailable(server ? QStringLiteral("server not reachable") : numbering.location.redacted(error)),
        false};
}

// --number-first given for a pool already made: the arguments are refused,
// the pool never started again.
PoolRefusal PoolExists(const BoardNumbering &numbering, std::optional<quint64> next)
{
    // Without a value the sentence simply omits the number, so a failed lookup of it still yields
    // a usable refusal.
    const QString at = next ? QStringLiteral(" (its next number is %1)").arg(*next) : QString();
    return PoolRefusal{
        QStringLiteral("--number-first: pool %1 exists%2; it goes on where it is, without --number-first")
            .arg(PoolName(numbering.pool), at),
        true};
}

} // namespace

QString NumbersUnavailable(const QString &why)
{
    return QStringLiteral("numbers unavailable: ") + why;
}

NumberTaker::NumberTaker(BoardNumbering numbering) : m_numbering(std::move(numbering)) {}

NumberTaker::~NumberTaker() = default;

// Not final, unlike cut(): a later take() finds no store and opens one again.
void NumberTaker::close()
{
    m_store.reset();
}

void NumberTaker::cut()
{
    m_cut = true;
    // A hurry holds for a store made later as well: none waits after this.
    m_store.hurry(std::chrono::milliseconds(0));
}

// Yields either the numbered board or the sentence saying why there is none. A used-up or absent
// pool leaves the store open, since the connection itself worked.
std::variant<NumberedBoard, QString> NumberTaker::take(const Image &image, quint32 start)
{
    if (m_cut)
        return NumbersUnavailable(QStringLiteral("stopped"));
    if (!m_store) {
        QString error;
        if (!m_store.make().open(m_numbering.location, &error)) {
            // Emptied again so that the next call sees no store and retries the opening, instead
            // of using one that never opened.
            m_store.reset();
            return NumbersUnavailable(
                m_numbering.location.kind == RecordsLocation::Kind::Postgres
                    ? QStringLiteral("server not reachable")
                    : QStringLiteral("records cannot be opened (%1)").arg(m_numbering.location.redacted(error)));
        }
    }
    const NumberFormat &format = m_numbering.place.format;
    QString error;
    const TakenNumber taken = m_store->takeNumber(m_numbering.pool, format.max(), &error);
    switch (taken.kind) {
    case TakenNumber::Kind::Taken:
        break;
    case TakenNumber::Kind::NoPool:
        return NumbersUnavailable(QStringLiteral("pool %1 is not in the records").arg(PoolName(m_numbering.pool)));
    case TakenNumber::Kind::UsedUp:
        return NumbersUnavailable(QStringLiteral("pool %1 is used up: %2 holds numbers up to %3")
                                      .arg(PoolName(m_numbering.pool), NumberFormatWord(format))
                                      .arg(format.max()));
    case TakenNumber::Kind::Failed:
        // The next board tries a fresh connection: the server may be back.
        m_store.reset();
        return NumbersUnavailable(m_numbering.location.kind == RecordsLocation::Kind::Postgres
                                      ? QStringLiteral("server not reachable")
                                      : m_numbering.location.redacted(error));
    }
    // The pool never gives a number past the format's largest, so it encodes.
    const std::optional<QByteArray> bytes = EncodeNumber(format, taken.number);
    // By now the number has left the pool and is not put back here, so a failure at this point
    // leaves a gap in the sequence.
    if (!bytes)
        return NumbersUnavailable(
            QStringLiteral("number %1 does not fit %2").arg(taken.number).arg(NumberFormatWord(format)));
    return NumberedBoard{taken.number, NumberedImage(image, start, m_numbering.place.at, *bytes)};
}

std::optional<PoolRefusal> PreparePool(const BoardNumbering &numbering, std::optional<quint64> first)
{
    RecordsStore store;
    return PreparePool(numbering, first, store);
}

std::optional<PoolRefusal> PreparePool(const BoardNumbering &numbering, std::optional<quint64> first,
                                       RecordsStore &store)
{
    QString error;
    // Captures by reference, so it reports whatever error holds when called, not when defined.
    const auto unreachable = [&] { return Unreachable(numbering, error); };
    if (!store.open(numbering.location, &error))
        return unreachable();
    if (!first) {
        if (!store.ensureNumberPool(numbering.pool, &error))
            return unreachable();
        return std::nullopt;
    }
    switch (store.makeNumberPool(numbering.pool, *first, &error)) {
    case PoolMade::Made:
        return std::nullopt;
    case PoolMade::Exists: {
        // A failed lookup is not reported separately: the pool's existence already decides the
        // refusal.
        return PoolExists(numbering, store.nextNumber(numbering.pool, &error));
    }
    case PoolMade::Failed:
        break;
    }
    return unreachable();
}

// Looks without making or changing a pool. With first = 500 and a pool whose next number is 120,
// the refusal names 120; with no such pool the result is empty.
std::optional<PoolRefusal> CheckPool(const BoardNumbering &numbering, std::optional<quint64> first)
{
    RecordsStore store;
    QString error;
    const auto unreachable = [&] { return Unreachable(numbering, error); };
    if (!store.open(numbering.location, &error))
        return unreachable();
    const std::optional<quint64> next = store.nextNumber(numbering.pool, &error);
    // No number has two meanings, told apart by the error text: empty means there is no pool yet,
    // otherwise the read failed.
    if (!next && !error.isEmpty())
        return unreachable();
    if (next && first)
        return PoolExists(numbering, next);
    return std::nullopt;
}

} // namespace quillmar
