// quillmar-flash as a script or an operator's shell starts it, in real time
// against the simulated adapter: signals it inherits, the JSON results of
// runs that end early, names that are not UTF-8; and, with no adapter at
// all, what a refused command line prints.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct RunResult
{
    int exitCode = -1;
    QStringList out;
    QString err;
};

RunResult Run(const QString &program, const QStringList &args, int timeoutMs = 120000,
              const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    RunResult r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString FileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("(missing)");
}

const QString kFlash = QStringLiteral(QUILLMAR_FLASH);
const QString kSim = QStringLiteral(QUILLMAR_SIM);

} // namespace

class tst_FlashCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void inheritedSignals_data();
    void inheritedSignals();
    void jsonResults_data();
    void jsonResults();
    void namesNotUtf8();
    void languageOfTheLog_data();
    void languageOfTheLog();
    void refusedCommandLines_data();
    void refusedCommandLines();

private:
    QString image(int size, const QString &name);
    QTemporaryDir m_dir;
};

void tst_FlashCli::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString tst_FlashCli::image(int size, const QString &name)
{
    QFile f(m_dir.filePath(name));
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char(i * 7 + 3);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(f.fileName()));
    return f.fileName();
}

void tst_FlashCli::inheritedSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("ignored");
    for (const char *signal : {"INT", "TERM", "HUP"}) {
        QTest::addRow("%s, default", signal) << QString(signal) << false;
        QTest::addRow("%s, ignored", signal) << QString(signal) << true;
    }
}

void tst_FlashCli::inheritedSignals()
{
    // nohup, `trap '' HUP`, a closed SSH session: a signal the caller set to
    // be ignored leaves the update running to its end; one left to its
    // default stops it at its next wait.
    QFETCH(QString, signal);
    QFETCH(bool, ignored);
    const QString img = image(6000, "signal.bin");
    // A log of its own: the script waits for the port's line in it, and one
    // left by the row before would send the signal before the update began.
    const QString log = m_dir.filePath(QStringLiteral("signal-%1-%2.log").arg(signal, ignored ? "ignored" : "default"));
    // Job control on: a background job of a script would otherwise start
    // with SIGINT ignored whatever the row says.
    const QString script = QStringLiteral(
        "set -m; "
        "if [ \"$3\" = ignored ]; then sh -c \"trap '' $4; exec \\\"\\$0\\\" \\\"\\$1\\\"\" \"$0\" \"$1\" > \"$2\" "
        "2>&1 & "
        "else \"$0\" \"$1\" > \"$2\" 2>&1 & fi; "
        "pid=$!; until grep -q 'открыт' \"$2\"; do sleep 0.05; done; "
        "kill -$4 $pid; wait $pid; echo \"status $?\"");
    const RunResult r = Run(kSim, {"--tty", "ttyACM70", "--", "bash", "-c", script, kFlash, img, log,
                                   ignored ? "ignored" : "default", signal});
    const QString text = FileText(log);
    if (ignored) {
        QCOMPARE(r.out.value(0), QString("status 0"));
        QVERIFY2(text.contains("контроллер прошит") && !text.contains("stopped by signal"), qPrintable(text));
    } else {
        QCOMPARE(r.out.value(0), QString("status 1"));
        QVERIFY2(text.contains("the device is left mid-update") && !text.contains("контроллер прошит"),
                 qPrintable(text));
    }
}

void tst_FlashCli::jsonResults_data()
{
    QTest::addColumn<QStringList>("launcher"); // what runs quillmar-flash, up to its "--"
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("results"); // outcome and final of each result, in order
    const QString img = image(9, "json.bin");
    const QStringList sim{kSim, "--tty", "ttyACM71"};
    QTest::newRow("flashed") << sim << QStringList{img} << 0 << QStringList{"flashed final"};
    QTest::newRow("image missing") << sim << QStringList{m_dir.filePath("absent.bin")} << 1
                                   << QStringList{"no_image final"};
    QTest::newRow("image empty") << sim << QStringList{image(0, "empty.bin")} << 1 << QStringList{"no_image final"};
    QTest::newRow("address past the end")
        << sim << QStringList{"--address", "0xFFFFFFFC", img} << 2 << QStringList{"address_overflow final"};
    QTest::newRow("several adapters, none chosen") << QStringList{kSim, "--tty", "ttyACM71", "--adapters", "2"}
                                                   << QStringList{img} << 2 << QStringList{"no_adapter final"};
    QTest::newRow("serial absent") << sim << QStringList{"--serial", "NOT-THERE", img} << 1
                                   << QStringList{"no_adapter final"};
    QTest::newRow("no adapter") << QStringList{"umockdev-run"} << QStringList{img} << 1
                                << QStringList{"no_adapter final"};
    // A device that never answers is tried again: the first result says
    // another follows.
    QTest::newRow("boot time-out, retried")
        << QStringList{kSim, "--tty", "ttyACM71", "--never-boot"} << QStringList{"--retries", "1", img} << 1
        << QStringList{"boot_timeout retried", "boot_timeout final"};
}

void tst_FlashCli::jsonResults()
{
    // Whatever ends a run once its arguments are read, a JSON reader gets a
    // result, and knows whether it is the last word.
    QFETCH(QStringList, launcher);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, results);
    const RunResult r = Run(launcher.first(), launcher.mid(1) + QStringList{"--", kFlash, "--json"} + args);
    QCOMPARE(r.exitCode, exitCode);
    QStringList got;
    for (const QString &line : r.out) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        QVERIFY2(!o.isEmpty(), qPrintable(line));
        if (o.value("event").toString() != u"result")
            continue;
        QVERIFY2(o.value("final").isBool(), qPrintable(line));
        got << o.value("outcome").toString() + (o.value("final").toBool() ? " final" : " retried");
    }
    QCOMPARE(got, results);
}

void tst_FlashCli::namesNotUtf8()
{
    // Names are bytes: an image and a port link whose names are not UTF-8
    // are used as given.
    const QString img = image(300, "plain.bin");
    const QString imageScript = QStringLiteral(
        "name=$(printf '%s/image\\377.bin' \"$2\"); cp \"$1\" \"$name\"; "
        "exec \"$0\" \"$name\"");
    const RunResult byImage =
        Run(kSim, {"--tty", "ttyACM72", "--", "sh", "-c", imageScript, kFlash, img, m_dir.path()});
    QVERIFY2(byImage.out.contains("контроллер прошит"), qPrintable(byImage.out.join(u'\n') + byImage.err));
    QCOMPARE(byImage.exitCode, 0);

    // The port: a link to the simulator's pseudo-terminal.
    QProcess sim;
    sim.start(kSim, {"--pty"});
    QVERIFY(sim.waitForReadyRead(10000));
    const QString pty = QString::fromUtf8(sim.readLine()).trimmed();
    QVERIFY2(pty.startsWith("/dev/"), qPrintable(pty));
    const QString portScript = QStringLiteral(
        "link=$(printf '%s/port\\377' \"$2\"); ln -s \"$1\" \"$link\"; "
        "exec \"$0\" --port \"$link\" \"$3\"");
    const RunResult byPort = Run("sh", {"-c", portScript, kFlash, pty, m_dir.path(), img});
    sim.terminate();
    sim.waitForFinished();
    QVERIFY2(byPort.out.contains("контроллер прошит"), qPrintable(byPort.out.join(u'\n') + byPort.err));
    QCOMPARE(byPort.exitCode, 0);
}

void tst_FlashCli::languageOfTheLog_data()
{
    // The locale as gettext reads it, then QUILLMAR_LANGUAGE, then
    // --language; in text and in JSON, where the code and the value stay
    // whatever the language. No device: the load's lines say it all.
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("line");
    const QString russian = QStringLiteral("Кол-во байт = 300"), english = QStringLiteral("Bytes: 300");
    struct Row
    {
        const char *name;
        QStringList environment, args;
        QString line;
    };
    const Row rows[] = {
        {"C.UTF-8", {"LANG=C.UTF-8"}, {}, russian},
        {"en_US", {"LANG=en_US.UTF-8"}, {}, english},
        {"LANGUAGE under C", {"LANG=C.UTF-8", "LANGUAGE=en"}, {}, russian},
        {"LANGUAGE's list", {"LANG=de_DE.UTF-8", "LANGUAGE=fr:en"}, {}, english},
        {"QUILLMAR_LANGUAGE", {"LANG=en_US.UTF-8", "QUILLMAR_LANGUAGE=ru"}, {}, russian},
        {"--language over the locale", {"LANG=ru_RU.UTF-8"}, {"--language", "en"}, english},
        {"--language over QUILLMAR_LANGUAGE",
         {"LC_ALL=en_US.UTF-8", "QUILLMAR_LANGUAGE=en"},
         {"--language", "ru"},
         russian},
    };
    for (const Row &r : rows) {
        QTest::addRow("%s, text", r.name) << r.environment << r.args << false << r.line;
        QTest::addRow("%s, json", r.name) << r.environment << r.args << true << r.line;
    }
}

void tst_FlashCli::languageOfTheLog()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, args);
    QFETCH(bool, json);
    QFETCH(QString, line);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "QUILLMAR_LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    for (const QString &variable : std::as_const(environment))
        env.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    args << QStringList{"--no-records", "--port", m_dir.filePath("no-such-tty"), image(300, "language.bin")};
    if (json)
        args.prepend("--json");
    const RunResult r = Run(kFlash, args, 20000, env);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(!r.out.isEmpty(), qPrintable(r.err));
    if (!json) {
        QCOMPARE(r.out.first(), line);
        return;
    }
    const QJsonObject first = QJsonDocument::fromJson(r.out.first().toUtf8()).object();
    QCOMPARE(first.value("event").toString(), QString("log"));
    QCOMPARE(first.value("code").toString(), QString("image_loaded"));
    QCOMPARE(first.value("bytes").toInt(), 300);
    QCOMPARE(first.value("text").toString(), line);
}

void tst_FlashCli::refusedCommandLines_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("err"); // every line on stderr
    const QString more = QStringLiteral("Try 'quillmar-flash --help' for more information.");
    QTest::newRow("a value out of range")
        << QStringList{"--grace", "5000", "img.bin"}
        << QStringList{"quillmar-flash: --grace takes milliseconds from 0 to 1000, not '5000'", more};
    QTest::newRow("a mistyped option") << QStringList{"--adress", "0x0", "img.bin"}
                                       << QStringList{"quillmar-flash: unknown option --adress",
                                                      "Did you mean --address?", more};
    QTest::newRow("an unknown option, none near")
        << QStringList{"--fast", "img.bin"} << QStringList{"quillmar-flash: unknown option --fast", more};
    QTest::newRow("an option of another mode")
        << QStringList{"--gap", "3000", "img.bin"} << QStringList{"quillmar-flash: --gap goes with --loop", more};
    QTest::newRow("two modes") << QStringList{"--list", "--loop"}
                               << QStringList{"quillmar-flash: --list and --loop do not go together", more};
    QTest::newRow("a value missing") << QStringList{"img.bin", "--port"}
                                     << QStringList{"quillmar-flash: --port needs a device", more};
    // Refused in words of its own, not the usage's: still a bad argument.
    QTest::newRow("an address") << QStringList{"--address", "800C800", "img.bin"}
                                << QStringList{"quillmar-flash: --address: '800C800' is not a valid integer value.",
                                               more};
    // A value quoted in a refusal has its control characters written out.
    QTest::newRow("records where no folder can be made")
        << QStringList{"--records", "/proc/x\x1b[2J/r.sqlite", "img.bin"}
        << QStringList{
               "quillmar-flash: cannot keep records at /proc/x\\x1b[2J/r.sqlite: records file "
               "/proc/x\\x1b[2J/r.sqlite: cannot make the folder /proc/x\\x1b[2J; nothing done "
               "(--no-records updates without them)"};
}

void tst_FlashCli::refusedCommandLines()
{
    // A refusal is its line and where to read more, never the whole usage
    // (which would push the line that says what is wrong off the screen),
    // and exit 2: nothing was touched.
    QFETCH(QStringList, args);
    QFETCH(QStringList, err);
    const RunResult r = Run(kFlash, args, 10000);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.out, QStringList());
    QCOMPARE(r.err.split(u'\n', Qt::SkipEmptyParts), err);
    QVERIFY(r.err.endsWith(u'\n'));
}

QTEST_GUILESS_MAIN(tst_FlashCli)
#include "tst_flashcli.moc"
