/*
 * Runs the simulator with the flash tool's command line behind "--", times the whole process and
 * condenses its JSON output into one entry per port. The stderr tail and lost-frame count are
 * taken from every run, but stdout reaches parseResults() only after a normal exit.
 */
#include "stationrun.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>

namespace quillmar {

bool StationRun::run(const QStringList &simArgs, const QStringList &flashArgs, const QString &image,
                     const QString &dump, std::chrono::seconds limit)
{
    QStringList args = simArgs;
    args << QStringLiteral("--flash-out") << dump << QStringLiteral("--") << m_flashPath << QStringLiteral("--json")
         << flashArgs << image;

    m_adapters.clear();
    // Stays -1 when the run is killed, crashes or never starts, so an earlier run's code cannot
    // pass for this one's.
    m_exitCode = -1;
    QProcess process;
    const auto start = std::chrono::steady_clock::now();
    process.start(m_simPath, args);
    const bool finished = process.waitForFinished(int(std::chrono::milliseconds(limit).count()));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    m_wallSeconds = wall.count();
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    const QByteArray errors = process.readAllStandardError();
    m_errorTail = QString::fromUtf8(errors.right(2000));
    m_lostFrames = int(errors.count("lost data frame"));
    // A nonzero exit code is still a completed run: its results are parsed and the caller reads
    // exitCode().
    if (!finished || process.exitStatus() != QProcess::NormalExit)
        return false;
    m_exitCode = process.exitCode();
    parseResults(process.readAllStandardOutput());
    return true;
}

void StationRun::parseResults(const QByteArray &json)
{
    for (const QByteArray &line : json.split('\n')) {
        // A blank or non-JSON line parses to an empty object, which the event test below skips.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QLatin1String("event")).toString() != QLatin1String("result"))
            continue;
        const QString port = o.value(QLatin1String("port")).toString();
        auto it =
            std::find_if(m_adapters.begin(), m_adapters.end(), [&](const AdapterResult &r) { return r.port == port; });
        if (it == m_adapters.end())
            it = m_adapters.insert(m_adapters.end(), AdapterResult{port, {}, {}, false, 0, 0});
        it->serial = o.value(QLatin1String("serial")).toString();
        it->outcome = o.value(QLatin1String("outcome")).toString();
        it->ok = o.value(QLatin1String("ok")).toBool();
        it->seconds += o.value(QLatin1String("seconds")).toDouble();
        // Attempts 1 and 2 give max(1, 1) = 1, then max(2, 2) = 2; a line without a number counts
        // as one more.
        it->attempts = std::max(it->attempts + 1, o.value(QLatin1String("attempt")).toInt());
    }
}

QString StationRun::dumpFor(const QString &dump, const QString &tty, int adapters)
{
    return adapters > 1 ? dump + u'.' + tty : dump;
}

} // namespace quillmar
