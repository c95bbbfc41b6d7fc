#pragma once

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

// A PostgreSQL server of its own in a temporary folder, listening only on a
// Unix socket there, or (Tls) also on a free TCP port of 127.0.0.1 with TLS:
// a CA and the server's certificate for 127.0.0.1 are made with openssl at
// start, and a second CA that signed nothing, for a client that trusts the
// wrong one. The server refuses to run as root, so as root it runs as the
// postgres user (its folders handed over). Stopped and removed with the
// object.
class ThrowawayPostgres
{
public:
    enum class Listen { Socket, Tls };
    // Server settings beyond the defaults, each "name=value" as `-c` takes it
    // (a line of stations needs more connections than a test does).
    using Settings = QStringList;

    // Debian keeps initdb out of PATH, hence the fixed folders first; with 15 and 17 both
    // installed, 15 wins. Empty when there is none.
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

    explicit ThrowawayPostgres(Listen listen = Listen::Socket, Settings settings = {}) : m_settings(std::move(settings))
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
        if (listen == Listen::Tls && !makeCertificates(postgresUser()))
            return;
        start();
    }

    // The body runs before m_dir is destroyed, so the server is stopped before its folder goes.
    ~ThrowawayPostgres() { stop(); }

    ThrowawayPostgres(const ThrowawayPostgres &) = delete;
    ThrowawayPostgres &operator=(const ThrowawayPostgres &) = delete;

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }
    QString socketDirectory() const { return m_socket; }
    // A libpq URI for the server's own database.
    QString uri() const { return QStringLiteral("postgresql://postgres@/postgres?host=%1").arg(m_socket); }
    // Over TCP and TLS, the server's certificate checked against `ca` and
    // `host` (the certificate names 127.0.0.1 only).
    QString tlsUri(const QString &ca, const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("postgresql://postgres@%1:%2/postgres?sslmode=verify-full&sslrootcert=%3")
            .arg(host)
            .arg(m_port)
            .arg(ca);
    }
    QString caFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    QString otherCaFile() const { return m_dir.filePath(QStringLiteral("other-ca.pem")); }

    bool start()
    {
        if (m_running)
            return true;
        QString options = QStringLiteral("-k %1 -c listen_addresses=''").arg(m_socket);
        if (m_port != 0)
            options =
                QStringLiteral(
                    "-k %1 -c listen_addresses=127.0.0.1 -c port=%2 -c ssl=on -c ssl_cert_file=%3 "
                    "-c ssl_key_file=%4")
                    .arg(m_socket)
                    .arg(m_port)
                    .arg(m_dir.filePath(QStringLiteral("server.pem")), m_dir.filePath(QStringLiteral("server.key")));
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
        // Immediate mode skips the final checkpoint, so the next start() goes through crash
        // recovery. If pg_ctl fails, m_running stays true and a later stop(), the destructor's
        // included, tries again.
        m_running =
            !run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), m_data, QStringLiteral("-m"),
                                            QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
        return !m_running;
    }

    // psql's answer to one statement, unaligned, rows on lines; empty when
    // refused (error() says why).
    QString psql(const QString &sql, const QString &user = QStringLiteral("postgres"))
    {
        QString out;
        run(QStringLiteral("psql"),
            {QStringLiteral("-h"), m_socket, QStringLiteral("-p"), QString::number(m_port ? m_port : 5432),
             QStringLiteral("-U"), user, QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-v"),
             QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-XAtc"), sql},
            &out);
        return out.trimmed();
    }

    // psql running `sql` as another client would, left running: for a
    // client that holds a lock while the test goes on.
    void startPsql(QProcess &process, const QString &sql)
    {
        launch(process, QStringLiteral("psql"),
               {QStringLiteral("-h"), m_socket, QStringLiteral("-p"), QString::number(m_port ? m_port : 5432),
                QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"), QStringLiteral("postgres"),
                QStringLiteral("-XAtc"), sql});
    }

private:
    static const passwd *postgresUser() { return ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr; }

    // A free TCP port of 127.0.0.1, as the kernel gives one.
    static int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        int port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        if (fd >= 0)
            ::close(fd);
        return port;
    }

    bool openssl(const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.start(QStringLiteral("openssl"), arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            m_error = QStringLiteral("openssl %1 failed: %2")
                          .arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAllStandardError()));
            return false;
        }
        return true;
    }

    // ca.pem and other-ca.pem, and server.pem (for IP 127.0.0.1, signed by
    // ca.pem) with its key, which the server takes only when its own and
    // private.
    bool makeCertificates(const passwd *owner)
    {
        const auto selfSigned = [this](const QString &name, const QString &subject) {
            return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject, "-keyout",
                            name + ".key", "-out", name + ".pem"});
        };
        QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
        if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName = IP:127.0.0.1\n") < 0)
            return false;
        ext.close();
        if (!selfSigned(QStringLiteral("ca"), QStringLiteral("/CN=Quillmar test line CA"))
            || !selfSigned(QStringLiteral("other-ca"), QStringLiteral("/CN=Another CA"))
            || !openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
                         "-out", "server.csr"})
            || !openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                         "-days", "2", "-extfile", "server.ext", "-out", "server.pem"}))
            return false;
        const QByteArray key = QFile::encodeName(m_dir.filePath(QStringLiteral("server.key")));
        if (::chmod(key.constData(), 0600) != 0
            || (owner && ::chown(key.constData(), owner->pw_uid, owner->pw_gid) != 0)) {
            m_error = QStringLiteral("cannot make the server's key its own");
            return false;
        }
        m_port = freePort();
        return m_port != 0;
    }

    void launch(QProcess &process, const QString &tool, QStringList arguments)
    {
        QString program = m_bin + QLatin1Char('/') + tool;
        // As root, "initdb -D x" becomes "runuser -u postgres -- <m_bin>/initdb -D x"; the "--"
        // keeps runuser from taking the tool's options as its own.
        if (m_asPostgres) {
            arguments.prepend(program);
            arguments = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + arguments;
            program = QStringLiteral("runuser");
        }
        // The inherited working folder may be closed to postgres; this one is not.
        process.setWorkingDirectory(m_dir.path());
        process.start(program, arguments);
    }

    bool run(const QString &tool, QStringList arguments, QString *out = nullptr)
    {
        QProcess process;
        launch(process, tool, std::move(arguments));
        // A tool that does not start, takes over 60 seconds, crashes or exits nonzero counts as
        // failed, and `out` is left as it was.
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
    int m_port = 0; // TCP with TLS; 0: the Unix socket only
};
