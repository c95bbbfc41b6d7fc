/*
 * Writes each record straight to one SQLite store and keeps no queue: a record that cannot be
 * written is reported through the notice and dropped. open() has to come first, since it makes the
 * store that store() works on.
 */
#include "recordsfilesink.h"

#include "recordsstore.h"

#include <QSysInfo>

namespace quillmar {

RecordsFileSink::RecordsFileSink(RecordsLocation location, RecordsNotice notice)
    : m_location(std::move(location)), m_notice(std::move(notice))
{
}

bool RecordsFileSink::open(QString *error)
{
    RecordsStore &file = m_file.make();
    QString why;
    if (!file.open(m_location, &why)) {
        *error = QStringLiteral("records file %1: %2").arg(m_location.path, why);
        return false;
    }
    // A negative result costs only a notice: old records stay unmarked, but the sink still opens
    // for new ones.
    if (file.markInterrupted(QSysInfo::machineHostName(), &why) < 0)
        m_notice(QStringLiteral("records: %1").arg(why));
    return true;
}

bool RecordsFileSink::store(const FlashRecord &record)
{
    QString error;
    if (m_givenUp)
        error = QStringLiteral("the run ended before %1 could be written").arg(m_location.path);
    else if (!m_file->isOpen())
        error = QStringLiteral("%1 is not open").arg(m_location.path);
    else if (m_file->write(record, &error))
        return true;
    m_notice(QStringLiteral("record %1 not kept: %2").arg(record.id, error));
    return false;
}

void RecordsFileSink::giveUp()
{
    // Set before the cut, so that a store() starting meanwhile stops at the flag.
    m_givenUp = true;
    m_file.cut();
}

} // namespace quillmar
