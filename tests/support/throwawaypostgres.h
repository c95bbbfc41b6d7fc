#pragma once

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

// A PostgreSQL server of its own in a temporary folder, listening only on a
// Unix socket there. The server refuses to run as root, so as root it runs as
// the postgres user (its folders handed over). Stopped and removed with the
// object.
class ThrowawayPostgres
{
public:
    // Server settings beyond the defaults, each "name=value" as `-c` takes it
    // (a line of stations needs more connections than a test does).
    using Settings = QStringList;

    static QString binDirectory()
    {
        for (const char *dir :
             {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"}) {
            if (QFile::exists(QString::fromLatin1(dir) + QStringLiteral("/initdb")))
                return QString::fromLatin1(dir);
        }
        const QString onPath = QStandardPaths::findExecutable(QStringLiteral("initdb"));
        return onPath.isEmpty() ? QString() : QFileInfo(onPath).absolutePath();
    }

    explicit ThrowawayPostgres(Settings settings = {}) : m_settings(std::move(settings))
    {
        m_bin = binDirectory();
        if (m_bin.isEmpty()) {
            m_error = QStringLiteral("initdb not found (Debian: postgresql)");
            return;
        }
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        m_data = m_dir.filePath(QStringLiteral("data"));
        m_socket = m_dir.filePath(QStringLiteral("sock"));
        QDir().mkpath(m_socket);
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam("postgres");
            if (!pw) {
                m_error = QStringLiteral("running as root and there is no postgres user");
                return;
            }
            ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
            QDir().mkpath(m_data);
            for (const QString &dir : {m_data, m_socket}) {
                if (::chown(QFile::encodeName(dir).constData(), pw->pw_uid, pw->pw_gid) != 0) {
                    m_error = QStringLiteral("cannot give %1 to postgres").arg(dir);
                    return;
                }
            }
            m_asPostgres = true;
        }
        if (!run(QStringLiteral("initdb"), {QStringLiteral("-D"), m_data, QStringLiteral("-A"), QStringLiteral("trust"),
                                            QStringLiteral("-U"), QStringLiteral("postgres")}))
            return;
        start();
    }

    ~ThrowawayPostgres() { stop(); }

    ThrowawayPostgres(const ThrowawayPostgres &) = delete;
    ThrowawayPostgres &operator=(const ThrowawayPostgres &) = delete;

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }
    QString socketDirectory() const { return m_socket; }
    // A libpq URI for the server's own database.
    QString uri() const { return QStringLiteral("postgresql://postgres@/postgres?host=%1").arg(m_socket); }

    bool start()
    {
        if (m_running)
            return true;
        QString options = QStringLiteral("-k %1 -c listen_addresses=''").arg(m_socket);
        for (const QString &setting : m_settings)
            options += QStringLiteral(" -c ") + setting;
        m_running = run(QStringLiteral("pg_ctl"),
                        {QStringLiteral("-D"), m_data, QStringLiteral("-l"), m_data + QStringLiteral("/server.log"),
                         QStringLiteral("-o"), options, QStringLiteral("-w"), QStringLiteral("start")});
        return m_running;
    }

    // As a crash would: no clean shut-down.
    bool stop()
    {
        if (!m_running)
            return true;
        m_running =
            !run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), m_data, QStringLiteral("-m"),
                                            QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
        return !m_running;
    }

    // psql's answer to one statement, unaligned, rows on lines.
    QString psql(const QString &sql)
    {
        QString out;
        run(QStringLiteral("psql"),
            {QStringLiteral("-h"), m_socket, QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"),
             QStringLiteral("postgres"), QStringLiteral("-XAtc"), sql},
            &out);
        return out.trimmed();
    }

    // psql running `sql` as another client would, left running: for a
    // client that holds a lock while the test goes on.
    void startPsql(QProcess &process, const QString &sql)
    {
        launch(process, QStringLiteral("psql"),
               {QStringLiteral("-h"), m_socket, QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"),
                QStringLiteral("postgres"), QStringLiteral("-XAtc"), sql});
    }

private:
    void launch(QProcess &process, const QString &tool, QStringList arguments)
    {
        QString program = m_bin + QLatin1Char('/') + tool;
        if (m_asPostgres) {
            arguments.prepend(program);
            arguments = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + arguments;
            program = QStringLiteral("runuser");
        }
        process.setWorkingDirectory(m_dir.path());
        process.start(program, arguments);
    }

    bool run(const QString &tool, QStringList arguments, QString *out = nullptr)
    {
        QProcess process;
        launch(process, tool, std::move(arguments));
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            m_error = QStringLiteral("%1 failed: %2%3")
                          .arg(tool, QString::fromLocal8Bit(process.readAllStandardError()),
                               QString::fromLocal8Bit(process.readAllStandardOutput()));
            return false;
        }
        if (out)
            *out = QString::fromLocal8Bit(process.readAllStandardOutput());
        return true;
    }

    QTemporaryDir m_dir;
    Settings m_settings;
    QString m_bin;
    QString m_data;
    QString m_socket;
    QString m_error;
    bool m_asPostgres = false;
    bool m_running = false;
};
