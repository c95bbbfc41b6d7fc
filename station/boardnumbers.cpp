#include "boardnumbers.h"

#include "printable.h"
#include "recordsstore.h"

namespace quillmar {

namespace {

QString PoolName(const QString &pool)
{
    return QStringLiteral("\"%1\"").arg(Printable(pool));
}

} // namespace

QString NumbersUnavailable(const QString &why)
{
    return QStringLiteral("numbers unavailable: ") + why;
}

void NumbersCut::cut()
{
    const std::lock_guard lock(m_mutex);
    m_cut = true;
    if (m_store)
        m_store->shorten(std::chrono::milliseconds(0));
}

bool NumbersCut::isCut() const
{
    const std::lock_guard lock(m_mutex);
    return m_cut;
}

void NumbersCut::watch(RecordsStore *store)
{
    const std::lock_guard lock(m_mutex);
    m_store = store;
    if (m_store && m_cut)
        m_store->shorten(std::chrono::milliseconds(0));
}

NumberTaker::NumberTaker(BoardNumbering numbering) : m_numbering(std::move(numbering)) {}

NumberTaker::~NumberTaker()
{
    dropStore();
}

void NumberTaker::dropStore()
{
    m_cut.watch(nullptr);
    m_store.reset();
}

void NumberTaker::close()
{
    dropStore();
}

std::variant<NumberedBoard, QString> NumberTaker::take(const Image &image, quint32 start)
{
    if (m_cut.isCut())
        return NumbersUnavailable(QStringLiteral("stopped"));
    if (!m_store) {
        m_store = std::make_unique<RecordsStore>();
        m_cut.watch(m_store.get());
        QString error;
        if (!m_store->open(m_numbering.location, &error)) {
            dropStore();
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
        dropStore();
        return NumbersUnavailable(m_numbering.location.kind == RecordsLocation::Kind::Postgres
                                      ? QStringLiteral("server not reachable")
                                      : m_numbering.location.redacted(error));
    }
    // The pool never gives a number past the format's largest, so it encodes.
    const std::optional<QByteArray> bytes = EncodeNumber(format, taken.number);
    if (!bytes)
        return NumbersUnavailable(
            QStringLiteral("number %1 does not fit %2").arg(taken.number).arg(NumberFormatWord(format)));
    return NumberedBoard{taken.number, NumberedImage(image, start, m_numbering.place.at, *bytes)};
}

std::optional<PoolRefusal> PreparePool(const BoardNumbering &numbering, std::optional<quint64> first, NumbersCut *cut)
{
    RecordsStore store;
    // Watched only while it is there: a stop after the return finds none.
    struct Watched
    {
        NumbersCut *cut;
        ~Watched()
        {
            if (cut)
                cut->watch(nullptr);
        }
    } watched{cut};
    if (cut)
        cut->watch(&store);
    QString error;
    const bool server = numbering.location.kind == RecordsLocation::Kind::Postgres;
    const auto unreachable = [&] {
        return PoolRefusal{
            NumbersUnavailable(server ? QStringLiteral("server not reachable") : numbering.location.redacted(error)),
            false};
    };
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
        const std::optional<quint64> next = store.nextNumber(numbering.pool, &error);
        const QString at = next ? QStringLiteral(" (its next number is %1)").arg(*next) : QString();
        return PoolRefusal{QStringLiteral("--number-first: pool %1 exists%2; it goes on where it is, without "
                                          "--number-first")
                               .arg(PoolName(numbering.pool), at),
                           true};
    }
    case PoolMade::Failed:
        break;
    }
    return unreachable();
}

} // namespace quillmar
