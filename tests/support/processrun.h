#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace processrun {

// How a program ended: its exit status (-1 when it crashed or was killed at
// the time limit), its stdout as lines and its stderr as it came.
struct ProcessRun
{
    int exitCode = -1;
    bool timedOut = false;
    QStringList out;
    QString err;
};

// Runs a program to its end or to the time limit, which turns a hang into a
// failure rather than a stuck test.
inline ProcessRun Run(const QString &program, const QStringList &args, int timeoutMs = 120000,
                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program, args);
    ProcessRun r;
    if (!p.waitForFinished(timeoutMs)) {
        r.timedOut = p.state() != QProcess::NotRunning;
        p.kill();
        p.waitForFinished();
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit && !r.timedOut ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace processrun
