// quillmar-flash's decisions taken apart from any device: which adapters an
// update goes to, what the arguments come to, what reaches stdout and stderr.
#include "adapterchoice.h"
#include "console.h"
#include "image.h"
#include "jsonoutputs.h"
#include "options.h"
#include "portwording.h"
#include "textoutputs.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using namespace quillmar;

Q_DECLARE_METATYPE(AdapterRequest)
Q_DECLARE_METATYPE(PortProblem)

namespace {

AdapterPort adapter(int k)
{
    return {QStringLiteral("ttyACM%1").arg(k - 1), QStringLiteral("/dev/ttyACM%1").arg(k - 1),
            QStringLiteral("/dev/serial/by-id/usb-Zerlo_%1-if00").arg(k), QStringLiteral("SN-%1").arg(k),
            QStringLiteral("Zerlo")};
}

// What the links in the tests lead to: by-id names of the adapters above,
// plus a bare serial port that is no adapter.
QString resolve(const QString &name)
{
    if (name.startsWith(u"/dev/serial/by-id/usb-Zerlo_"))
        return QStringLiteral("/dev/ttyACM%1").arg(name.section(u'_', 1).section(u'-', 0, 0).toInt() - 1);
    if (name == u"ttyS0" || name == u"/dev/ttyS0")
        return QStringLiteral("/dev/ttyS0");
    if (name.startsWith(u"ttyACM"))
        return QStringLiteral("/dev/") + name;
    return name.startsWith(u"/dev/ttyACM") ? name : QString();
}

// Reads what a Console wrote into a pipe.
struct Pipe
{
    int fds[2] = {-1, -1};
    Pipe() { QVERIFY(pipe2(fds, O_NONBLOCK) == 0); }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    QStringList lines() const
    {
        QByteArray all;
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            all.append(buf, n);
        return QString::fromUtf8(all).split(u'\n', Qt::SkipEmptyParts);
    }
};

} // namespace

class tst_Cli : public QObject
{
    Q_OBJECT

private slots:
    void chooseAdapters_data();
    void chooseAdapters();
    void refusedArguments_data();
    void refusedArguments();
    void acceptedArguments();
    void jsonLines();
    void progressLines_data();
    void progressLines();
    void portProblemText_data();
    void portProblemText();
};

void tst_Cli::chooseAdapters_data()
{
    QTest::addColumn<int>("present");
    QTest::addColumn<AdapterRequest>("request");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QStringList>("chosen"); // systemLocation of each

    QTest::newRow("one, none chosen") << 1 << AdapterRequest{} << 0 << QStringList{"/dev/ttyACM0"};
    QTest::newRow("none present") << 0 << AdapterRequest{} << 0 << QStringList{};
    QTest::newRow("several, none chosen") << 3 << AdapterRequest{} << 2 << QStringList{};
    QTest::newRow("several, all") << 3 << AdapterRequest{{}, {}, true} << 0
                                  << QStringList{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"};
    QTest::newRow("all, none present") << 0 << AdapterRequest{{}, {}, true} << 0 << QStringList{};
    QTest::newRow("by serial") << 3 << AdapterRequest{{}, "SN-2", false} << 0 << QStringList{"/dev/ttyACM1"};
    QTest::newRow("serial absent") << 3 << AdapterRequest{{}, "SN-9", false} << 1 << QStringList{};
    QTest::newRow("serial, none present") << 0 << AdapterRequest{{}, "SN-1", false} << 1 << QStringList{};
    QTest::newRow("by name") << 3 << AdapterRequest{"ttyACM2", {}, false} << 0 << QStringList{"/dev/ttyACM2"};
    QTest::newRow("by path") << 3 << AdapterRequest{"/dev/ttyACM1", {}, false} << 0 << QStringList{"/dev/ttyACM1"};
    QTest::newRow("by by-id link") << 3 << AdapterRequest{"/dev/serial/by-id/usb-Zerlo_3-if00", {}, false} << 0
                                   << QStringList{"/dev/ttyACM2"};
    QTest::newRow("port to a non-adapter")
        << 3 << AdapterRequest{"/dev/ttyS0", {}, false} << 0 << QStringList{"/dev/ttyS0"};
    QTest::newRow("port that does not exist") << 1 << AdapterRequest{"/dev/nothing", {}, false} << 0 << QStringList{""};
}

void tst_Cli::chooseAdapters()
{
    QFETCH(int, present);
    QFETCH(AdapterRequest, request);
    QFETCH(int, refusal);
    QFETCH(QStringList, chosen);
    QList<AdapterPort> ports;
    for (int k = 1; k <= present; ++k)
        ports << adapter(k);

    const AdapterChoice choice = ChooseAdapters(ports, request, resolve);
    QCOMPARE(choice.refusal, refusal);
    QStringList got;
    for (const AdapterPort &a : choice.adapters)
        got << a.systemLocation;
    QCOMPARE(got, chosen);
    if (refusal == 0) {
        QVERIFY(choice.message.isEmpty());
    } else {
        QVERIFY(choice.message.startsWith(u"quillmar-flash: "));
        // Whoever has to choose sees what there is to choose from.
        for (const AdapterPort &a : std::as_const(ports))
            QVERIFY2(choice.message.contains(a.systemLocation + u'\t' + a.byIdPath + u'\t' + a.serialNumber),
                     qPrintable(choice.message));
    }
    if (refusal == 2)
        QVERIFY(choice.message.contains("--port") && choice.message.contains("--serial")
                && choice.message.contains("--all"));
    // A port named by a link is the adapter behind it, serial number and all.
    if (!request.port.isEmpty() && chosen.value(0).startsWith(u"/dev/ttyACM"))
        QCOMPARE(choice.adapters.first().serialNumber, QStringLiteral("SN-%1").arg(chosen[0].back().digitValue() + 1));
}

void tst_Cli::refusedArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("withUsage");
    const auto row = [](const char *name, const QStringList &args, const char *message, bool withUsage = true) {
        QTest::newRow(name) << args << QString::fromUtf8(message) << withUsage;
    };
    row("no image", {}, "quillmar-flash: no image given");
    row("two images", {"a", "b"}, "quillmar-flash: one image at a time");
    row("unknown long", {"--fast", "a"}, "quillmar-flash: unknown option --fast");
    row("unknown short", {"-x", "a"}, "quillmar-flash: unknown option -x");
    row("address last", {"a", "--address"}, "quillmar-flash: --address needs a value");
    row("port last", {"a", "--port"}, "quillmar-flash: --port needs a device");
    row("port empty", {"--port=", "a"}, "quillmar-flash: --port needs a device");
    row("serial empty", {"--serial=", "a"}, "quillmar-flash: --serial needs a value");
    row("retries last", {"a", "--retries"}, "quillmar-flash: --retries needs a value");
    row("address", {"--address", "800C800", "a"}, "'800C800' is not a valid integer value.", false);
    row("address empty", {"--address=", "a"}, "'' is not a valid integer value.", false);
    row("grace too long", {"--grace", "1001", "a"},
        "quillmar-flash: --grace takes milliseconds from 0 to 1000, not '1001'");
    row("grace negative", {"--grace=-1", "a"}, "quillmar-flash: --grace takes milliseconds from 0 to 1000, not '-1'");
    row("retries word", {"--retries", "two", "a"}, "quillmar-flash: --retries takes a count from 0 up, not 'two'");
    row("pace", {"--pace", "fast", "a"}, "quillmar-flash: --pace takes fixed or reply, not 'fast'");
    row("progress", {"--progress", "bar", "a"}, "quillmar-flash: --progress takes auto, lines or none, not 'bar'");
    row("port and serial", {"--port", "ttyACM0", "--serial", "X", "a"},
        "quillmar-flash: --port, --serial and --all each choose the adapters: give one of them");
    row("all and port", {"--all", "--port", "ttyACM0", "a"},
        "quillmar-flash: --port, --serial and --all each choose the adapters: give one of them");
}

void tst_Cli::refusedArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QFETCH(bool, withUsage);
    const ParsedArguments parsed = ParseFlashArguments(args);
    const auto *refusal = std::get_if<ArgumentsRefusal>(&parsed);
    QVERIFY(refusal);
    QCOMPARE(refusal->message, message);
    QCOMPARE(refusal->withUsage, withUsage);
}

void tst_Cli::acceptedArguments()
{
    QVERIFY(std::get<ArgumentsEnd>(ParseFlashArguments({"-h"})) == ArgumentsEnd::Help);
    QVERIFY(std::get<ArgumentsEnd>(ParseFlashArguments({"a", "--version"})) == ArgumentsEnd::Version);
    QVERIFY(std::get<ArgumentsEnd>(ParseFlashArguments({"-V"})) == ArgumentsEnd::Version);

    // -v is verbose here, not the version.
    auto o = std::get<FlashOptions>(ParseFlashArguments({"-vq", "--pace=reply", "--grace", "1000", "--retries", "3",
                                                         "--progress", "lines", "--address", "-1", "--", "-img"}));
    QVERIFY(o.verbose && o.quiet);
    QVERIFY(o.timing.pace == Pace::Reply);
    QCOMPARE(o.timing.grace, std::chrono::milliseconds(1000));
    QCOMPARE(o.retries, 3);
    QVERIFY(o.progress == ProgressMode::Lines);
    QCOMPARE(o.address, std::optional<quint32>(0xFFFFFFFF));
    QCOMPARE(o.image, QString("-img"));

    o = std::get<FlashOptions>(ParseFlashArguments({"img"}));
    QVERIFY(!o.address && o.timing.pace == Pace::Fixed && o.timing.grace.count() == 0 && o.retries == 0);
    QVERIFY(o.progress == ProgressMode::Auto && !o.all && !o.json && o.port.isEmpty());

    // Listing needs no image.
    QVERIFY(std::get<FlashOptions>(ParseFlashArguments({"--list"})).list);
}

void tst_Cli::jsonLines()
{
    Pipe out;
    Console console(false, out.fds[1], out.fds[1]);
    JsonOutputs json(console, "ttyACM1", "SN-2", true, ProgressMode::None, false);
    json.LogLine(QStringLiteral("Перешли в бут \"кавычки\""));
    json.portOpened("ttyACM1");
    json.attemptEnded({"ttyACM1", "SN-2", UpdateOutcome::CrcMismatch, 2, 12.3456}, false);

    const QStringList lines = out.lines();
    QCOMPARE(lines.size(), 3);
    for (const QString &line : lines) {
        QVERIFY2(line.startsWith(u"{\"event\":\""), qPrintable(line));
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
        QCOMPARE(o.value("port").toString(), QString("ttyACM1")); // every object, with --all
    }
    const QJsonObject log = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    QCOMPARE(log.value("text").toString(), QStringLiteral("Перешли в бут \"кавычки\""));
    const QJsonObject result = QJsonDocument::fromJson(lines[2].toUtf8()).object();
    QCOMPARE(result.value("event").toString(), QString("result"));
    QCOMPARE(result.value("serial").toString(), QString("SN-2"));
    QCOMPARE(result.value("outcome").toString(), QString("crc_mismatch"));
    QCOMPARE(result.value("ok").toBool(true), false);
    QCOMPARE(result.value("seconds").toDouble(), 12.346);
    QCOMPARE(result.value("attempt").toInt(), 2);

    QCOMPARE(JsonOutputs::line("load", {}), QByteArray(R"({"event":"load"})"));
}

void tst_Cli::progressLines_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("stdoutLines");
    QTest::addColumn<int>("stderrLines");
    // 45,000 bytes in 50-byte frames: 900 steps, 101 whole percents (0 to 100).
    QTest::newRow("lines") << false << int(ProgressMode::Lines) << 0 << 101;
    QTest::newRow("none") << false << int(ProgressMode::None) << 0 << 0;
    QTest::newRow("auto into a pipe") << false << int(ProgressMode::Auto) << 0 << 0;
    QTest::newRow("json") << true << int(ProgressMode::Auto) << 101 << 0;
    QTest::newRow("json, lines") << true << int(ProgressMode::Lines) << 101 << 101;
    QTest::newRow("json, none") << true << int(ProgressMode::None) << 0 << 0;
}

void tst_Cli::progressLines()
{
    QFETCH(bool, json);
    QFETCH(int, mode);
    QFETCH(int, stdoutLines);
    QFETCH(int, stderrLines);
    Pipe out, err;
    Console console(false, out.fds[1], err.fds[1]);
    const ProgressMode progress = ProgressMode(mode);
    std::unique_ptr<FlashOutputs> o;
    if (json)
        o = std::make_unique<JsonOutputs>(console, "ttyACM0", "", false, progress, false);
    else
        o = std::make_unique<TextOutputs>(console, "ttyACM0", "", false, progress, false);
    o->setMaximum(45000);
    o->setPosition(0);
    for (int i = 0; i < 900; ++i)
        o->advance(50);
    const QStringList outLines = out.lines();
    const QStringList errLines = err.lines();
    QCOMPARE(outLines.size(), stdoutLines);
    QCOMPARE(errLines.size(), stderrLines);
    if (stderrLines > 0) {
        QCOMPARE(errLines.first(), QString("  0% 0/45000 bytes"));
        QCOMPARE(errLines.last(), QString("100% 45000/45000 bytes"));
    }
    if (stdoutLines > 0)
        QCOMPARE(outLines.last(), QString(R"({"event":"progress","done":45000,"total":45000})"));
}

void tst_Cli::portProblemText_data()
{
    using Kind = PortProblem::Kind;
    QTest::addColumn<PortProblem>("problem");
    QTest::addColumn<QString>("text");
    const QString plug = "is the adapter plugged in?";
    const QString readme = "see README, Access to a real adapter";
    const QString byId = "/dev/serial/by-id/usb-Zerlo_1-if00";
    const auto problem = [](Kind kind, const QString &port, const QString &device = {}) {
        PortProblem p;
        p.kind = kind;
        p.port = port;
        p.device = device;
        return p;
    };
    PortProblem held = problem(Kind::InUse, "/dev/ttyACM0");
    held.pid = 4242;
    PortProblem named = held;
    named.process = "minicom";
    PortProblem here = problem(Kind::InUse, byId, "/dev/ttyACM0");
    here.pid = 77;
    here.heldHere = true;
    PortProblem io = problem(Kind::SystemError, "/dev/ttyACM0");
    io.error = EIO;

    // The port is named once, whatever the kind.
    QTest::newRow("not a serial device") << problem(Kind::NotSerialDevice, "/etc/passwd")
                                         << "/etc/passwd: not a serial device";
    QTest::newRow("missing") << problem(Kind::Missing, "/dev/ttyACM9") << "/dev/ttyACM9: no such device (" + plug + ")";
    QTest::newRow("link to nothing") << problem(Kind::Missing, byId, "/dev/ttyACM0")
                                     << byId + ": leads to /dev/ttyACM0, which does not exist (" + plug + ")";
    QTest::newRow("detached, by link") << problem(Kind::Detached, byId, "/dev/ttyACM0")
                                       << byId + " (/dev/ttyACM0): no such device (" + plug + ")";
    QTest::newRow("link loop") << problem(Kind::LinkLoop, "/tmp/loop")
                               << "/tmp/loop: its symbolic links go round in a loop and lead to no device";
    QTest::newRow("no permission") << problem(Kind::NoPermission, "/dev/ttyACM0")
                                   << "/dev/ttyACM0: permission denied; install the udev rule (" + readme
                                          + ") or add yourself to the dialout group";
    QTest::newRow("in use, holder unknown")
        << problem(Kind::InUse, "/dev/ttyACM0") << "/dev/ttyACM0: in use by another process";
    QTest::newRow("in use, pid only") << held << "/dev/ttyACM0: in use by process 4242";
    QTest::newRow("in use, named") << named << "/dev/ttyACM0: in use by process 4242 (minicom)";
    QTest::newRow("in use here, by link") << here << byId + " (/dev/ttyACM0): already open in this process";
    QTest::newRow("ModemManager") << problem(Kind::ModemManager, "/dev/ttyACM0")
                                  << "warning: ModemManager is running and may probe /dev/ttyACM0, which upsets the "
                                     "boot loader; install the udev rule ("
                                         + readme + ") or stop ModemManager while flashing";
    QTest::newRow("other error") << io << "/dev/ttyACM0: Input/output error";
}

void tst_Cli::portProblemText()
{
    QFETCH(PortProblem, problem);
    QFETCH(QString, text);
    QCOMPARE(PortProblemText(problem), text);
}

QTEST_GUILESS_MAIN(tst_Cli)
#include "tst_cli.moc"
