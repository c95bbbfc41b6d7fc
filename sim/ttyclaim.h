#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace quillmar {

// The tty names a testbed gives its adapters, held for as long as this
// lives. The names live in the testbed, but the serial port's lock files
// (/var/lock/LCK..ttyACM0) are the whole machine's: a second simulated setup
// on the same machine (another terminal, another test) would find its port
// "in use". So a name is claimed with a lock of its own, and one whose port
// lock is held by a live process, or that another simulator has claimed, is
// passed over for the next free numbers when the names may move.
class TtyClaim
{
public:
    // `count` names counting on from `first`; when `mayMove` is false they
    // are those names, free or not.
    TtyClaim(const QString &first, int count, bool mayMove);
    ~TtyClaim();
    TtyClaim(const TtyClaim &) = delete;
    TtyClaim &operator=(const TtyClaim &) = delete;

    const QStringList &names() const { return m_names; }
    // Why the names are not those asked for; empty when they are.
    const QString &moved() const { return m_moved; }

private:
    // Claims every name, or none; the reason one is taken otherwise.
    bool claimAll(const QStringList &names, QString &taken);
    void releaseAll();

    QStringList m_names;
    QString m_moved;
    std::vector<int> m_fds;
};

} // namespace quillmar
