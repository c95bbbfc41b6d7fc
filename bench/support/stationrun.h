#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <utility>

namespace quillmar {

// What quillmar-flash reported for one adapter (its JSON result lines).
struct AdapterResult
{
    QString port;
    QString serial;
    QString outcome; // of the last attempt
    bool ok = false;
    double seconds = 0; // all attempts together
    int attempts = 0;
};

// One run of quillmar-flash inside a simulated testbed, timed from outside:
//   quillmar-sim SIMARGS --flash-out DUMP -- quillmar-flash --json FLASHARGS IMAGE
class StationRun
{
public:
    static constexpr std::chrono::seconds kDefaultLimit{900};

    StationRun(QString simPath, QString flashPath) : m_simPath(std::move(simPath)), m_flashPath(std::move(flashPath)) {}

    // False when the run could not start or overran the limit (and was killed).
    bool run(const QStringList &simArgs, const QStringList &flashArgs, const QString &image, const QString &dump,
             std::chrono::seconds limit = kDefaultLimit);

    int exitCode() const { return m_exitCode; }
    double wallSeconds() const { return m_wallSeconds; }
    const QList<AdapterResult> &adapters() const { return m_adapters; }
    // The last lines the two programs wrote on stderr, for a run that went wrong.
    QString errorTail() const { return m_errorTail; }
    // Data frames the tool saw go unanswered (each cut its bank short), as it
    // says on stderr.
    int lostFrames() const { return m_lostFrames; }

    // Where the simulator dumps the flash of the adapter on this tty: with
    // several adapters, one file per adapter beside the given name.
    static QString dumpFor(const QString &dump, const QString &tty, int adapters);

private:
    void parseResults(const QByteArray &json);

    QString m_simPath;
    QString m_flashPath;
    int m_exitCode = -1;
    double m_wallSeconds = 0;
    QList<AdapterResult> m_adapters;
    QString m_errorTail;
    int m_lostFrames = 0;
};

} // namespace quillmar
