// quillmar-flash as a script or an operator's shell starts it, in real time
// against the simulated adapter: signals it inherits, the JSON results of
// runs that end early, names that are not UTF-8; and, with no adapter at
// all, what a refused command line prints, and a stop while the records open.
#include "recordwriter.h"
#include "silentsocket.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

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

QString Sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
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
    void checkWithoutDevice_data();
    void checkWithoutDevice();
    void checkLeavesTheStoreAlone();
    void checkSendsNothing_data();
    void checkSendsNothing();
    void stopDuringRecordsOpen();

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
    QTest::newRow("pinned to another image")
        << sim << QStringList{"--pin-sha256", QString(64, u'0'), img} << 2 << QStringList{"no_image final"};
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
    QTest::addColumn<QStringList>("out"); // every line on stdout
    const QString more = QStringLiteral("Try 'quillmar-flash --help' for more information.");
    QTest::newRow("a value out of range")
        << QStringList{"--grace", "5000", "img.bin"}
        << QStringList{"quillmar-flash: --grace takes milliseconds from 0 to 1000, not '5000'", more} << QStringList();
    QTest::newRow("under --json") << QStringList{"--json", "--fast", "img.bin"}
                                  << QStringList{"quillmar-flash: unknown option --fast", more}
                                  << QStringList{R"({"event":"refused","message":"unknown option --fast"})"};
    QTest::newRow("an image named --json")
        << QStringList{"--fast", "--", "--json"} << QStringList{"quillmar-flash: unknown option --fast", more}
        << QStringList();
    QTest::newRow("a result hook that is not there")
        << QStringList{"--loop", "--on-result", "/nonexistent/print-label", "img.bin"}
        << QStringList{"quillmar-flash: the result hook /nonexistent/print-label does not exist", more}
        << QStringList();
    QTest::newRow("a mistyped option") << QStringList{"--adress", "0x0", "img.bin"}
                                       << QStringList{"quillmar-flash: unknown option --adress",
                                                      "Did you mean --address?", more}
                                       << QStringList();
    QTest::newRow("an unknown option, none near")
        << QStringList{"--fast", "img.bin"} << QStringList{"quillmar-flash: unknown option --fast", more}
        << QStringList();
    QTest::newRow("an option of another mode")
        << QStringList{"--gap", "3000", "img.bin"} << QStringList{"quillmar-flash: --gap goes with --loop", more}
        << QStringList();
    QTest::newRow("two modes") << QStringList{"--list", "--loop"}
                               << QStringList{"quillmar-flash: --list and --loop do not go together", more}
                               << QStringList();
    QTest::newRow("a value missing") << QStringList{"img.bin", "--port"}
                                     << QStringList{"quillmar-flash: --port needs a device", more} << QStringList();
    // Refused in words of its own, not the usage's: still a bad argument.
    QTest::newRow("an address") << QStringList{"--address", "800C800", "img.bin"}
                                << QStringList{"quillmar-flash: --address: '800C800' is not a valid integer value.",
                                               more}
                                << QStringList();
    // A value quoted in a refusal has its control characters written out.
    QTest::newRow("records where no folder can be made")
        << QStringList{"-q", "--records", "/proc/x\x1b[2J/r.sqlite", image(30, "refused.bin")}
        << QStringList{
               "quillmar-flash: cannot keep records at /proc/x\\x1b[2J/r.sqlite: records file "
               "/proc/x\\x1b[2J/r.sqlite: cannot make the folder /proc/x\\x1b[2J; nothing done "
               "(--no-records updates without them)"}
        << QStringList();
}

void tst_FlashCli::refusedCommandLines()
{
    // A refusal is its line and where to read more, never the whole usage
    // (which would push the line that says what is wrong off the screen),
    // and exit 2: nothing was touched.
    QFETCH(QStringList, args);
    QFETCH(QStringList, err);
    QFETCH(QStringList, out);
    const RunResult r = Run(kFlash, args, 10000);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.out, out);
    QCOMPARE(r.err.split(u'\n', Qt::SkipEmptyParts), err);
    QVERIFY(r.err.endsWith(u'\n'));
}

// --check without any device: what it prints and its exit status, the one
// the run would have before its first board. English, so that the log's
// last line reads the same everywhere.
void tst_FlashCli::checkWithoutDevice_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("out"); // lines stdout has, in this order, among others
    QTest::addColumn<QString>("err");     // stderr's first line, empty: none
    const QString img = image(300, "check.bin");
    QFile file(img);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QString sha = Sha256Of(bytes);
    const QString hex = m_dir.filePath("check.hex");
    QFile hexFile(hex);
    QVERIFY(hexFile.open(QIODevice::WriteOnly)
            && hexFile.write(recordwriter::IhexImage(bytes.left(40), 0x08004000)) > 0);
    hexFile.close();
    const QString done = QStringLiteral("Check passed; nothing was written to the controller");
    const QString blocker = image(1, "a-file");
    QTest::newRow("bytes as they are")
        << QStringList{img} << 0
        << QStringList{"image: " + img,   "format: bin", "address: 0x0800C800-0x0800C92B", "bytes: 300",
                       "SHA-256: " + sha, "banks: 1",    "adapters: none present",         done}
        << QString();
    QTest::newRow("Intel HEX, at its own address")
        << QStringList{hex} << 0
        << QStringList{"format: ihex", "address: 0x08004000-0x08004027", "bytes: 40",
                       "SHA-256: " + Sha256Of(bytes.left(40)), done}
        << QString();
    QTest::newRow("pinned, this image") << QStringList{"--pin-sha256", sha.toUpper(), img} << 0
                                        << QStringList{"SHA-256: " + sha + " (pinned)", done} << QString();
    QTest::newRow("pinned, another image")
        << QStringList{"--pin-sha256", QString(64, u'a'), img} << 2 << QStringList()
        << QStringLiteral("quillmar-flash: image check.bin has SHA-256 %1…, not the pinned aaaaaaaa…").arg(sha.left(8));
    QFile pinned(m_dir.filePath("pinned.json"));
    const QByteArray json = R"({"image": "check.bin", "image_sha256": ")" + QByteArray(64, 'a') + R"("})";
    QVERIFY(pinned.open(QIODevice::WriteOnly) && pinned.write(json) == json.size());
    pinned.close();
    QTest::newRow("a profile pinned to another image")
        << QStringList{"--profile", pinned.fileName()} << 2 << QStringList()
        << QStringLiteral("quillmar-flash: image check.bin has SHA-256 %1…, not the pinned aaaaaaaa…").arg(sha.left(8));
    QTest::newRow("the command line's pin over the profile's")
        << QStringList{"--profile", pinned.fileName(), "--pin-sha256", sha} << 0
        << QStringList{"SHA-256: " + sha + " (pinned)", done} << QString();
    QTest::newRow("an address the file disagrees with")
        << QStringList{"--address", "0x0800C800", hex} << 2 << QStringList()
        << QStringLiteral("quillmar-flash: --address 0x800C800 disagrees with the image's own start address 0x8004000");
    QTest::newRow("no image") << QStringList{m_dir.filePath("absent.bin")} << 1 << QStringList() << QString();
    QTest::newRow("numbers without records")
        << QStringList{"--loop", "--number-at", "0x0800C800", img} << 2 << QStringList()
        << QStringLiteral(
               "quillmar-flash: --number-at takes each board's number from the records: not without "
               "records (--no-records, QUILLMAR_RECORDS=none)");
    QTest::newRow("records asked for, not to be kept")
        << QStringList{"--records", blocker + "/records.sqlite", img} << 2 << QStringList()
        << QStringLiteral("quillmar-flash: cannot keep records at %1/records.sqlite: ").arg(blocker);
}

void tst_FlashCli::checkWithoutDevice()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, out);
    QFETCH(QString, err);
    if (!args.contains(u"--records"))
        args.prepend("--no-records");
    const RunResult r = Run(kFlash, QStringList{"--check", "--language", "en"} + args, 20000);
    QCOMPARE(r.exitCode, exitCode);
    qsizetype at = 0;
    for (const QString &line : std::as_const(out)) {
        at = r.out.indexOf(line, at);
        QVERIFY2(at >= 0, qPrintable(line + u'\n' + r.out.join(u'\n')));
    }
    if (err.isEmpty() && exitCode == 0)
        QCOMPARE(r.err, QString());
    else if (!err.isEmpty())
        QVERIFY2(r.err.startsWith(err), qPrintable(r.err));
    if (exitCode != 0)
        QVERIFY2(!r.out.contains("Check passed; nothing was written to the controller"), qPrintable(r.out.join(u'\n')));

    // JSON: the facts as a check event, and the result every run ends with.
    const RunResult json = Run(kFlash, QStringList{"--check", "--json"} + args, 20000);
    QCOMPARE(json.exitCode, exitCode);
    QStringList events;
    QJsonObject check, result;
    for (const QString &line : json.out) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        events << o.value("event").toString();
        if (events.last() == u"check")
            check = o;
        if (events.last() == u"result")
            result = o;
    }
    // A records store refused ends the run before its first result, as an
    // update's does.
    if (args.contains(u"--records"))
        return;
    QCOMPARE(events.count(u"result"), 1);
    QCOMPARE(events.last(), QString("result"));
    QCOMPARE(events.contains(u"check"), exitCode == 0);
    if (exitCode == 0) {
        QCOMPARE(result.value("outcome").toString(), QString("checked"));
        QVERIFY(check.value("sha256").toString().size() == 64 && check.value("banks").toInt() == 1);
    }
}

// --check keeps nothing: no record, and a pool it would number from is
// looked at, never made, so the run after it still starts the pool where
// --number-first says.
void tst_FlashCli::checkLeavesTheStoreAlone()
{
    QByteArray bytes(300, '\x11');
    bytes += QByteArray(16, '\xff');
    QFile file(m_dir.filePath("numbered.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    const QString records = m_dir.filePath("check-records.sqlite");
    const QStringList check{"--check",     "--loop",     "--language",     "en", "--records",    records,
                            "--number-at", "0x0800C92C", "--number-first", "5",  file.fileName()};
    for (int i = 0; i < 2; ++i) {
        const RunResult r = Run(kFlash, check, 20000);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("numbers: u32le at 0x0800C92C from pool numbered.bin"), qPrintable(r.out.join(u'\n')));
    }
    const RunResult history = Run(kFlash, {"--history", "--json", "--records", records}, 20000);
    QCOMPARE(history.exitCode, 0);
    QCOMPARE(history.out, QStringList());
}

// With an adapter there, --check still sends nothing: the simulator, which
// logs every request, hears none. A profile's slots are each reported there
// or not; an absent one is no error.
void tst_FlashCli::checkSendsNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("out"); // the lines about adapters
    const QString img = image(300, "sends-nothing.bin");
    const QString profile = m_dir.filePath("sends-nothing.json");
    QFile file(profile);
    const QByteArray json = R"({"image": "sends-nothing.bin", "records": "", "slots": [{"port": "ttyACM73", )"
                            R"("label": "Left"}, {"serial": "NOT-THERE", "label": "Right"}]})";
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(json) == json.size());
    file.close();
    QTest::newRow("an image") << QStringList{"--no-records", img}
                              << QStringList{"adapter ttyACM73: present, serial QUILLMAR-SIM-1"};
    QTest::newRow("a profile") << QStringList{"--profile", profile}
                               << QStringList{"slot Left: present on ttyACM73, serial QUILLMAR-SIM-1",
                                              "slot Right: absent"};
}

void tst_FlashCli::checkSendsNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, out);
    const RunResult r =
        Run(kSim, QStringList{"-v", "--tty", "ttyACM73", "--", kFlash, "--check", "--language", "en"} + args);
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QStringList adapters;
    for (const QString &line : r.out) {
        if (line.startsWith(u"adapter") || line.startsWith(u"slot"))
            adapters << line;
    }
    QCOMPARE(adapters, out);
    for (const QString &line : r.err.split(u'\n')) {
        QVERIFY2(!line.contains(u" > ") && !line.contains(u" < "), qPrintable(r.err));
        QVERIFY2(line.isEmpty() || line.startsWith(u"quillmar-sim: adapter"), qPrintable(r.err));
    }
}

// A stop signal while the records' server takes the connection and never
// answers ends the run there, saying so, before any board: not as if the
// server had been given up on.
void tst_FlashCli::stopDuringRecordsOpen()
{
    QTemporaryDir dir;
    quillmar::SilentSocket silent(dir.path());
    QVERIFY(silent.ok());
    QFile image(dir.filePath("fw.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(300, '\xff')) == 300);
    image.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", dir.filePath("state"));
    env.remove("QUILLMAR_RECORDS");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(kFlash, {"--loop", "--all", "--records", "postgresql://line@/flash?host=" + dir.path(), "--number-at",
                     "0x0800C810", image.fileName()});
    QVERIFY(p.waitForStarted());
    // Well inside the server's 3 s connect time-out.
    QTest::qWait(700);
    QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    QVERIFY(p.waitForFinished(10000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.contains(u"quillmar-flash: stopped by signal 2 before any update\n"), qPrintable(err));
    QVERIFY2(!err.contains(u"numbers unavailable"), qPrintable(err));
}

QTEST_GUILESS_MAIN(tst_FlashCli)
#include "tst_flashcli.moc"
