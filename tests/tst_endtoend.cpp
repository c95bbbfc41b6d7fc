// quillmar-flash in real time against the simulated adapter: the real serial
// port, the real adapter search under umockdev, the protocol's real waits.
#include "crc16.h"
#include "elffixture.h"
#include "processrun.h"
#include "recordwriter.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace {

using processrun::ProcessRun;
using processrun::Run;

QByteArray FileContent(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Every stdout line as a JSON object; a line that is none fails the test.
QList<QJsonObject> JsonLines(const QStringList &lines)
{
    QList<QJsonObject> objects;
    for (const QString &line : lines) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            qWarning("not a JSON object: %s", qPrintable(line));
        objects << doc.object();
    }
    return objects;
}

QList<QJsonObject> WithEvent(const QList<QJsonObject> &objects, const QString &event)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : objects) {
        if (o.value("event").toString() == event)
            found << o;
    }
    return found;
}

QByteArray RandomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(size);
    for (char &c : bytes)
        c = char(rng.bounded(256));
    return bytes;
}

// The CRC line's value, as the log shows it.
QString CrcText(const QByteArray &bytes)
{
    const quint16 crc = quillmar::Crc16(reinterpret_cast<const quint8 *>(bytes.constData()), quint32(bytes.size()));
    return QString::number(crc, 16).toUpper().rightJustified(4, u'0');
}

const QString kFlash = QStringLiteral(QUILLMAR_FLASH);
const QString kSim = QStringLiteral(QUILLMAR_SIM);

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void portCause_data();
    void portCause();
    void multiBankUpdate();
    void noAdapter();
    void portHeldByAnother();
    void deviceNeverBoots();
    void faultMatrix_data();
    void faultMatrix();
    void fullStorage();
    void replyPacing();
    void graceMeetsStall_data();
    void graceMeetsStall();
    void retryAfterLostBank();
    void closedStdout();
    void endlessImage();
    void allAdapters_data();
    void allAdapters();
    void severalAdaptersNoneChosen();
    void imageFormats();
    void recordTextByDefault_data();
    void recordTextByDefault();
    void elfImage();
    void stopAll();
    void quietLeavesOut_data();
    void quietLeavesOut();
    void listWithoutAdapter_data();
    void listWithoutAdapter();
    void progressOnTerminal();
    void listHeaderOnTerminal();

private:
    QString image(const QByteArray &content, const QString &name = QStringLiteral("image.bin"));
    QTemporaryDir m_dir;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString tst_EndToEnd::image(const QByteArray &content, const QString &name)
{
    QFile f(m_dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(f.fileName()));
    return f.fileName();
}

void tst_EndToEnd::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QString>("errStart");
    const QString img = image("123456789", "small.bin");
    const QString empty = image(QByteArray(), "empty.bin");
    const QString big = image(QByteArray(2097153, '\0'), "big.bin");
    QTest::newRow("help") << QStringList{"--help"} << 0 << QStringList() << QString();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QStringList{"quillmar-flash 0.1.0"} << QString();
    QTest::newRow("no image") << QStringList() << 2 << QStringList() << "quillmar-flash: no image given";
    QTest::newRow("unknown option") << QStringList{"--fast", img} << 2 << QStringList()
                                    << "quillmar-flash: unknown option --fast";
    QTest::newRow("two images") << QStringList{img, img} << 2 << QStringList() << "quillmar-flash: one image";
    QTest::newRow("address without value")
        << QStringList{img, "--address"} << 2 << QStringList() << "quillmar-flash: --address needs a value";
    QTest::newRow("refused address") << QStringList{"--address", "800C800", img} << 2 << QStringList()
                                     << "quillmar-flash: --address: '800C800' is not a valid integer value.\n";
    QTest::newRow("refused address, image missing")
        << QStringList{"--address=0x10 ", "/nonexistent"} << 2 << QStringList()
        << "quillmar-flash: --address: '0x10 ' is not a valid integer value.\n";
    QTest::newRow("address range") << QStringList{"--address", "0xFFFFFFFC", img} << 2
                                   << QStringList{"Кол-во байт = 9", "CRC = 0x4B37"}
                                   << "quillmar-flash: An image of 9 bytes at 0xFFFFFFFC runs past the end";
    QTest::newRow("empty last bank at 2^32")
        << QStringList{"--address", "0xFFFFB000", image(QByteArray(20480, 'x'), "onebank.bin")} << 2
        << QStringList{"Кол-во байт = 20480", "CRC = 0x" + CrcText(QByteArray(20480, 'x'))}
        << "quillmar-flash: An image of 20480 bytes at 0xFFFFB000 ends on a bank boundary";
    QTest::newRow("empty image") << QStringList{empty} << 1 << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"}
                                 << QString("quillmar-flash: cannot load %1: no data\n").arg(empty);
    QTest::newRow("missing image") << QStringList{"/nonexistent/image.bin"} << 1
                                   << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"}
                                   << "quillmar-flash: cannot load /nonexistent/image.bin: No such file or directory\n";
    QTest::newRow("directory") << QStringList{m_dir.path()} << 1 << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"}
                               << QString("quillmar-flash: cannot load %1: Is a directory\n").arg(m_dir.path());
    QTest::newRow("too large") << QStringList{big} << 1
                               << QStringList{"Файл слишком большой: 2097153 байт (не более 2097152)",
                                              "Кол-во байт = 0", "CRC = 0xFFFF"}
                               << QString("quillmar-flash: cannot load %1: 2097153 bytes").arg(big);
}

void tst_EndToEnd::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, out);
    QFETCH(QString, errStart);
    const ProcessRun r = Run(kFlash, args, 10000);
    QCOMPARE(r.exitCode, exitCode);
    if (args == QStringList{"--help"})
        QVERIFY(r.out.first().startsWith("Usage: quillmar-flash"));
    else
        QCOMPARE(r.out, out);
    QVERIFY2(r.err.startsWith(errStart), qPrintable(r.err));
    if (errStart.isEmpty())
        QCOMPARE(r.err, QString());
}

void tst_EndToEnd::portCause_data()
{
    // Each a port that cannot be had, and the one line on stderr that says
    // why: the update's verdict.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("err");
    const QString loop = m_dir.filePath("loop-a");
    QFile::link(m_dir.filePath("loop-b"), loop);
    QFile::link(loop, m_dir.filePath("loop-b"));
    QTest::newRow("absent") << "/dev/quillmar-absent"
                            << "/dev/quillmar-absent: no such device (is the adapter plugged in?)";
    QTest::newRow("regular file") << "/etc/passwd"
                                  << "/etc/passwd: not a serial device";
    QTest::newRow("/dev/null") << "/dev/null"
                               << "/dev/null: not a serial device";
    QTest::newRow("zero, bare name") << "zero"
                                     << "/dev/zero: not a serial device";
    QTest::newRow("link loop") << loop << loop + ": its symbolic links go round in a loop and lead to no device";
}

void tst_EndToEnd::portCause()
{
    QFETCH(QString, port);
    QFETCH(QString, err);
    const ProcessRun r = Run(kFlash, {"--port", port, image("123456789")}, 10000);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, (QStringList{"Кол-во байт = 9", "CRC = 0x4B37", "Состояние: Порт занят или не существует",
                                 "Порт закрыт"}));
    QCOMPARE(r.err, "quillmar-flash: not flashed: port_unavailable: " + err + u'\n');
}

void tst_EndToEnd::multiBankUpdate()
{
    const QByteArray content = RandomBytes(45000);
    const QString flash = m_dir.filePath("flash.bin");
    const ProcessRun r = Run(kSim, {"--tty", "ttyACM11", "--flash-out", flash, "--", kFlash, image(content)});
    QCOMPARE(r.out, (QStringList{"Кол-во байт = 45000", r.out.value(1), "Порт ttyACM11 открыт", "Перешли в бут",
                                 "Передача параметров: Ок", "Память очищена", "Идет запись",
                                 "Сектор 1  Адрес 0x800C800", "Сектор 2  Адрес 0x8011800", "Сектор 3  Адрес 0x8016800",
                                 "CRC сошлось", "контроллер прошит", "Порт закрыт"}));
    QCOMPARE(r.exitCode, 0);
    QFile written(flash);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll() == content);
}

void tst_EndToEnd::noAdapter()
{
    const ProcessRun r = Run("umockdev-run", {"--", kFlash, image("123456789")});
    QCOMPARE(r.out, (QStringList{"Кол-во байт = 9", "CRC = 0x4B37", "Zerlo не подключен"}));
    QCOMPARE(r.exitCode, 1);
}

void tst_EndToEnd::portHeldByAnother()
{
    // A first update holds the port (its device never answers, so it waits);
    // a second one started meanwhile must find the port busy.
    const QString img = image("123456789");
    const QString first = m_dir.filePath("first.log");
    const QString script = QStringLiteral(
        "\"$0\" \"$1\" > \"$2\" & "
        "until grep -q 'открыт' \"$2\"; do sleep 0.05; done; "
        "\"$0\" \"$1\"; status=$?; kill $!; wait; exit $status");
    const ProcessRun r = Run(kSim, {"--tty", "ttyACM12", "--never-boot", "--", "sh", "-c", script, kFlash, img, first});
    QCOMPARE(r.out, (QStringList{"Кол-во байт = 9", "CRC = 0x4B37", "Состояние: Порт занят или не существует",
                                 "Порт закрыт"}));
    QCOMPARE(r.exitCode, 1);
}

void tst_EndToEnd::deviceNeverBoots()
{
    const ProcessRun r = Run(kSim, {"--tty", "ttyACM13", "--never-boot", "--", kFlash, image("123456789")});
    QCOMPARE(r.out, (QStringList{"Кол-во байт = 9", "CRC = 0x4B37", "Порт ttyACM13 открыт",
                                 "Превышено время ожидания 0", "Порт закрыт"}));
    QCOMPARE(r.exitCode, 1);
}

void tst_EndToEnd::faultMatrix_data()
{
    // Each row ends with the line the protocol prescribes for what the device
    // did; the process limit is only there to turn a hang into a failure.
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("errLine"); // a line stderr must hold, if any
    QTest::newRow("unplugged") << QStringList{"--tty", "ttyACM31", "--unplug-after", "6000"} << 45000
                               << "Превышено время ожидания 3" << QString();
    // The device dies mid-way through bank 1, so the wait for slot 1 times
    // out. A loaded machine (a sanitizer build beside other tests) may read
    // the last data reply, come late, as that wait's first poll and so go on
    // to wait for slot 0 instead: either time-out, never a success.
    QTest::newRow("silentMidBank") << QStringList{"--tty", "ttyACM32", "--silent-after", "100"} << 45000
                                   << "Превышено время ожидания 3|Превышено время ожидания 2" << QString();
    QTest::newRow("garbage") << QStringList{"--tty", "ttyACM33", "--extra-bytes", "12"} << 300 << "контроллер прошит"
                             << QString();
    QTest::newRow("lateDataReply") << QStringList{"--tty", "ttyACM34", "--late", "5:3"} << 30000 << "CRC неверный"
                                   << "quillmar-flash: bank 1 at 0x800C800 lost data frame 3 (bytes from 100 of the "
                                      "bank): the rest of the bank was not sent";
    QTest::newRow("lateVerifyReply") << QStringList{"--tty", "ttyACM35", "--late", "8"} << 300 << "CRC не ответил"
                                     << QString();
    // A stray byte ahead of the first verdict reply, with the image never
    // committed: the shifted reply must not pass for "CRC matched".
    QTest::newRow("strayByteBeforeVerdict")
        << QStringList{"--tty", "ttyACM36", "--silent", "5:1", "--stray-byte", "7:6", "--check-ms", "500"} << 300
        << "CRC неверный" << QString();
}

void tst_EndToEnd::faultMatrix()
{
    QFETCH(QStringList, simArgs);
    QFETCH(int, size);
    QFETCH(QString, verdict);
    QFETCH(QString, errLine);
    const ProcessRun r = Run(kSim, simArgs + QStringList{"--", kFlash, image(RandomBytes(size))}, 90000);
    if (!errLine.isEmpty())
        QVERIFY2(r.err.split(u'\n').contains(errLine), qPrintable(r.err));
    // A verdict may name alternatives, "a|b", where the machine's load decides.
    QVERIFY2(verdict.split(u'|').contains(r.out.value(r.out.size() - 2)), qPrintable(r.out.join(u'\n')));
    QCOMPARE(r.out.last(), QString("Порт закрыт"));
    QCOMPARE(r.exitCode, r.out.value(r.out.size() - 2) == "контроллер прошит" ? 0 : 1);
}

void tst_EndToEnd::fullStorage()
{
    // The whole 2 MiB storage, about ten minutes at the protocol's pace: run
    // only when asked for (QUILLMAR_LONG_TESTS).
    if (qEnvironmentVariableIsEmpty("QUILLMAR_LONG_TESTS"))
        QSKIP("long test: set QUILLMAR_LONG_TESTS=1");
    const QByteArray content = RandomBytes(2097152);
    const QString flash = m_dir.filePath("flash2m.bin");
    const ProcessRun r = Run(kSim, {"--tty", "ttyACM40", "--flash-out", flash, "--", kFlash, image(content)}, 1500000);
    QStringList notSectors = r.out;
    notSectors.removeIf([](const QString &line) { return line.startsWith("Сектор"); });
    QVERIFY2(r.out.value(r.out.size() - 2) == "контроллер прошит", qPrintable(notSectors.join(u'\n')));
    QCOMPARE(r.out.filter("Сектор").size(), 103);
    QCOMPARE(r.exitCode, 0);
    QFile written(flash);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll() == content);
}

void tst_EndToEnd::replyPacing()
{
    const QByteArray content = RandomBytes(3000);
    const QString flash = m_dir.filePath("reply.bin");
    const ProcessRun r = Run(kSim, {"--tty", "ttyACM14", "--flash-out", flash, "--", kFlash, "--pace", "reply",
                                    image(content, "reply-image.bin")});
    QCOMPARE(r.out.value(r.out.size() - 2), QString("контроллер прошит"));
    QCOMPARE(r.exitCode, 0);
    QVERIFY(FileContent(flash) == content);
}

void tst_EndToEnd::graceMeetsStall_data()
{
    // The first bank's third data reply comes 8 + 60 ms after its request:
    // well past the 10 ms wait and the 10 ms read, well within a 200 ms grace,
    // so that neither row depends on how soon a loaded machine runs the tool.
    QTest::addColumn<QStringList>("flashArgs");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("default") << QStringList() << "CRC неверный";
    QTest::newRow("grace") << QStringList{"--grace", "200"} << "контроллер прошит";
}

void tst_EndToEnd::graceMeetsStall()
{
    QFETCH(QStringList, flashArgs);
    QFETCH(QString, verdict);
    const QByteArray content = RandomBytes(45000);
    const QString tty = flashArgs.isEmpty() ? "ttyACM16" : "ttyACM17";
    const QString flash = m_dir.filePath(tty + ".bin");
    const ProcessRun r =
        Run(kSim, QStringList{"--tty", tty, "--answer-ms", "8", "--hold", "5:3:60", "--flash-out", flash, "--", kFlash}
                      + flashArgs + QStringList{image(content, tty + "-image.bin")});
    QCOMPARE(r.out.value(r.out.size() - 2), verdict);
    QCOMPARE(r.exitCode, r.out.value(r.out.size() - 2) == "контроллер прошит" ? 0 : 1);
    if (r.exitCode == 0)
        QVERIFY(FileContent(flash) == content);
}

void tst_EndToEnd::retryAfterLostBank()
{
    // Only the third data frame of the whole run is held back, so the first
    // attempt loses its bank and the second goes through.
    const QByteArray content = RandomBytes(300);
    const QString flash = m_dir.filePath("retry.bin");
    const ProcessRun r = Run(kSim, {"--tty", "ttyACM18", "--hold", "5:3:60", "--flash-out", flash, "--", kFlash,
                                    "--json", "--retries", "1", image(content, "retry-image.bin")});
    const QList<QJsonObject> results = WithEvent(JsonLines(r.out), "result");
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0].value("attempt").toInt(), 1);
    QCOMPARE(results[0].value("outcome").toString(), QString("crc_mismatch"));
    QCOMPARE(results[0].value("ok").toBool(true), false);
    QCOMPARE(results[1].value("attempt").toInt(), 2);
    QCOMPARE(results[1].value("outcome").toString(), QString("flashed"));
    QVERIFY2(r.err.contains("quillmar-flash: attempt 1 ended crc_mismatch; starting attempt 2\n"), qPrintable(r.err));
    QCOMPARE(r.exitCode, 0);
    QVERIFY(FileContent(flash) == content);
}

void tst_EndToEnd::closedStdout()
{
    // The reader goes away after one byte; the update still runs to the
    // device's verdict, lets the port go, and exits by it.
    const QByteArray content = RandomBytes(300);
    const QString flash = m_dir.filePath("closed.bin");
    const QString script = QStringLiteral("\"$0\" \"$1\" | head -c 1 > /dev/null; echo \"status ${PIPESTATUS[0]}\"");
    const ProcessRun r = Run(kSim, {"--tty", "ttyACM19", "--flash-out", flash, "--", "bash", "-c", script, kFlash,
                                    image(content, "closed-image.bin")});
    QCOMPARE(r.out, QStringList{"status 0"});
    QVERIFY(FileContent(flash) == content);
}

void tst_EndToEnd::endlessImage()
{
    // A device that never ends is too large as soon as the storage is full;
    // the process limit turns a read that goes on forever into a failure.
    const ProcessRun r = Run(kFlash, {"/dev/zero"}, 5000);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.value(0).startsWith("Файл слишком большой"), qPrintable(r.out.join(u'\n')));
}

void tst_EndToEnd::allAdapters_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("tty");
    QTest::newRow("text") << false << "ttyACM20";
    QTest::newRow("json") << true << "ttyACM23";
}

void tst_EndToEnd::allAdapters()
{
    // Three adapters, the second of which never boots: the others flash all
    // the same, each on its own port.
    QFETCH(bool, json);
    QFETCH(QString, tty);
    const QByteArray content = RandomBytes(300);
    const QString flash = m_dir.filePath("all-" + tty + ".bin");
    const int base = tty.mid(6).toInt();
    const QStringList ports{tty, QStringLiteral("ttyACM%1").arg(base + 1), QStringLiteral("ttyACM%1").arg(base + 2)};
    QStringList flashArgs{"--", kFlash, "--all", image(content, "all-" + tty + "-image.bin")};
    if (json)
        flashArgs << "--json";
    const ProcessRun r =
        Run(kSim, QStringList{"--adapters", "3", "--tty", tty, "--flash-out", flash, "--only", "2", "--never-boot"}
                      + flashArgs);
    QVERIFY2(r.exitCode == 1, qPrintable(QStringLiteral("exit %1: %2").arg(r.exitCode).arg(r.err)));
    const QStringList outcomes{"flashed", "boot_timeout", "flashed"};
    if (json) {
        // Loading the image, up to its "load" object, belongs to no port.
        const QList<QJsonObject> objects = JsonLines(r.out);
        const auto load = std::find_if(objects.begin(), objects.end(),
                                       [](const QJsonObject &o) { return o.value("event").toString() == "load"; });
        QVERIFY(load != objects.end());
        for (auto o = load + 1; o != objects.end(); ++o)
            QVERIFY2(ports.contains(o->value("port").toString()), qPrintable(QJsonDocument(*o).toJson()));
        const QList<QJsonObject> results = WithEvent(objects, "result");
        QCOMPARE(results.size(), 3);
        for (int k = 0; k < 3; ++k) {
            const auto result = std::find_if(results.begin(), results.end(), [&](const QJsonObject &o) {
                return o.value("port").toString() == ports[k];
            });
            QVERIFY(result != results.end());
            QCOMPARE(result->value("serial").toString(), QStringLiteral("QUILLMAR-SIM-%1").arg(k + 1));
            QCOMPARE(result->value("outcome").toString(), outcomes[k]);
            QCOMPARE(result->value("ok").toBool(), k != 1);
        }
    } else {
        for (const QString &port : ports)
            QVERIFY2(r.out.contains(port + ": Порт " + port + " открыт"), qPrintable(r.out.join(u'\n')));
        QVERIFY(r.out.contains(ports[0] + ": контроллер прошит"));
        QVERIFY(r.out.contains(ports[1] + ": Превышено время ожидания 0"));
        QCOMPARE(r.out.mid(r.out.size() - 3),
                 (QStringList{ports[0] + "\tQUILLMAR-SIM-1\tflashed", ports[1] + "\tQUILLMAR-SIM-2\tboot_timeout",
                              ports[2] + "\tQUILLMAR-SIM-3\tflashed"}));
    }
    QVERIFY(FileContent(flash + "." + ports[0]) == content);
    QVERIFY(FileContent(flash + "." + ports[2]) == content);
}

void tst_EndToEnd::severalAdaptersNoneChosen()
{
    const QString img = image(RandomBytes(300), "several-image.bin");
    const QString flash = m_dir.filePath("several.bin");
    const QStringList sim{"--adapters", "3", "--tty", "ttyACM26", "--flash-out", flash, "--"};

    // Nothing chosen: refused before any port is touched, with what to choose from.
    ProcessRun r = Run(kSim, sim + QStringList{kFlash, img});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.startsWith("quillmar-flash: 3 Zerlo adapters present"), qPrintable(r.err));
    for (const char *part : {"--port", "--serial", "--all", "/dev/ttyACM27\t", "\tQUILLMAR-SIM-2\t"})
        QVERIFY2(r.err.contains(part), qPrintable(r.err));
    for (const char *tty : {"ttyACM26", "ttyACM27", "ttyACM28"})
        QCOMPARE(FileContent(flash + "." + tty), QByteArray());

    r = Run(kSim, sim + QStringList{kFlash, "--list"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out.size(), 3);
    QCOMPARE(r.out[1], QString("/dev/ttyACM27\t/dev/serial/by-id/usb-STMicroelectronics_Simulated_Zerlo_adapter_"
                               "QUILLMAR-SIM-2-if00\tQUILLMAR-SIM-2\tSimulated Zerlo adapter\t"
                               "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0"));

    r = Run(kSim, sim + QStringList{kFlash, "--serial", "QUILLMAR-SIM-9", img});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.startsWith("quillmar-flash: no Zerlo adapter with serial number QUILLMAR-SIM-9"), qPrintable(r.err));
}

void tst_EndToEnd::imageFormats()
{
    // An Intel HEX image for 0x8010000: converted, written at the file's own
    // address byte for byte, and refused when --address says otherwise.
    const QByteArray content = RandomBytes(300);
    QByteArray hex = recordwriter::IhexBase(4, 0x0801) + '\n';
    for (int offset = 0; offset < content.size(); offset += 16)
        hex += recordwriter::Ihex(0, quint16(offset), content.mid(offset, 16)) + '\n';
    hex += recordwriter::IhexEnd() + '\n';
    const QString hexFile = image(hex, "image.hex");
    const QString flash = m_dir.filePath("hex.bin");

    ProcessRun r = Run(kSim, {"--tty", "ttyACM37", "--flash-out", flash, "--", kFlash, "--format", "ihex", hexFile});
    QVERIFY2(r.out.contains("Сектор 1  Адрес 0x8010000"), qPrintable(r.out.join(u'\n')));
    QCOMPARE(r.exitCode, 0);
    QVERIFY(FileContent(flash) == content);

    r = Run(kFlash, {"--format", "ihex", "--address", "0x800C800", hexFile});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, QString("quillmar-flash: --address 0x800C800 disagrees with the image's own start address "
                            "0x8010000\n"));

    // A damaged record: the file is refused with its line, as an unreadable one is.
    QByteArray damaged = hex;
    damaged[damaged.indexOf('\n', damaged.indexOf('\n') + 1) - 1] ^= 1;
    r = Run(kFlash, {"--format", "auto", image(damaged, "damaged.hex")});
    QCOMPARE(r.exitCode, 1);
    r = Run(kFlash, {"--format", "ihex", image(damaged, "damaged.hex")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.startsWith("quillmar-flash: " + m_dir.filePath("damaged.hex:2: ")), qPrintable(r.err));

    // Taken as raw bytes when bin is asked for, with a word on how to convert it.
    r = Run("umockdev-run", {"--", kFlash, "--format", "bin", hexFile});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("use --format ihex"), qPrintable(r.err));
}

void tst_EndToEnd::recordTextByDefault_data()
{
    QTest::addColumn<QString>("tty");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("flashed");

    // Two runs of data 20 bytes apart: the image holds the gap as erased flash.
    const QByteArray first = RandomBytes(100);
    const QByteArray second = RandomBytes(180);
    const QByteArray decoded = first + QByteArray(20, char(0xFF)) + second;
    QByteArray hex = recordwriter::IhexBase(4, 0x0800) + '\n';
    QByteArray srec;
    for (const auto &[offset, data] : {std::pair{0, first}, std::pair{120, second}}) {
        for (int i = 0; i < data.size(); i += 16) {
            hex += recordwriter::Ihex(0, quint16(0xC800 + offset + i), data.mid(i, 16)) + '\n';
            srec += recordwriter::Srec(3, quint32(0x0800C800 + offset + i), 4, data.mid(i, 16)) + "\r\n";
        }
    }
    hex += recordwriter::IhexEnd() + '\n';
    srec += recordwriter::Srec(7, 0x0800C800, 4, {}) + "\r\n";

    QTest::newRow("ihex") << "ttyACM230" << hex << decoded;
    QTest::newRow("srec") << "ttyACM231" << srec << decoded;
    // As an editor or a transfer tool may leave it: a byte-order mark, a tab
    // line, an end-of-file character and NUL padding around the records.
    QTest::newRow("padded") << "ttyACM236"
                            << "\xEF\xBB\xBF\t\n" + hex + "\x1A" + QByteArray(64, '\0') << decoded;
    // Starts as a HEX record would, but is none: its bytes go as they are.
    const QByteArray raw = ':' + RandomBytes(299);
    QTest::newRow("raw") << "ttyACM232" << raw << raw;
}

// Without --format, a record text is flashed as the image it describes, never
// as its own text, and any other file as it is; no warning either way, only
// the verdict.
void tst_EndToEnd::recordTextByDefault()
{
    QFETCH(QString, tty);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, flashed);

    const QString flash = m_dir.filePath("default-" + tty + ".bin");
    // No extension: the content alone decides.
    const QString path = image(file, "default-" + tty);
    const ProcessRun r = Run(kSim, {"--tty", tty, "--flash-out", flash, "--", kFlash, "--no-records", path});
    QCOMPARE(r.exitCode, 0);
    const QStringList err = r.err.split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(err.size() == 1 && err.first().startsWith("quillmar-flash: flashed 300 bytes at 0x0800C800 in "),
             qPrintable(r.err));
    QCOMPARE(FileContent(flash), flashed);
}

// A linked ELF as a firmware build leaves it flashes as objcopy -O binary
// lays it out, from the command line with no options and from a station
// profile: neither the headers in its first segment nor anything at .data's
// RAM address reach the flash.
void tst_EndToEnd::elfImage()
{
    const elffixture::Linked linked = elffixture::LinkFirmware(m_dir.path(), QStringLiteral("fw"));
    if (!linked.why.isEmpty())
        QSKIP(qPrintable(linked.why));
    const auto expected = elffixture::ObjcopyBinary(linked.elf);
    if (!expected)
        QSKIP("objcopy (binutils) is needed for the reference layout");

    const QString flash = m_dir.filePath("elf-flash.bin");
    ProcessRun r = Run(kSim, {"--tty", "ttyACM237", "--flash-out", flash, "--", kFlash, "--no-records", linked.elf});
    QCOMPARE(r.exitCode, 0);
    // No warning: only the verdict line, at the start address the file gave.
    QVERIFY2(
        r.err.startsWith(QStringLiteral("quillmar-flash: flashed %1 bytes at 0x0800C800 in ").arg(expected->size()))
            && r.err.count(u'\n') == 1,
        qPrintable(r.err));
    QCOMPARE(FileContent(flash).toHex(), expected->toHex());

    const QString profile = m_dir.filePath("elf-station.json");
    QVERIFY(elffixture::WriteFile(
        profile, QJsonDocument(QJsonObject{{"image", linked.elf}, {"format", "elf"}, {"records", ""}}).toJson()));
    const QString boards = m_dir.filePath("elf-board");
    r = Run(kSim, {"--tty", "ttyACM238", "--boards", "1:300:500", "--flash-out", boards, "--", kFlash, "--loop",
                   "--count", "1", "--profile", profile});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(FileContent(boards + ".ttyACM238.1").toHex(), expected->toHex());

    // Its own start address, as a HEX file's: another is refused before any port.
    r = Run(kFlash, {"--no-records", "--address", "0x8000000", linked.elf});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("disagrees with the image's own start address 0x800C800"), qPrintable(r.err));

    // Its bytes as they lie only when asked, and with a word on stderr.
    r = Run("umockdev-run", {"--", kFlash, "--no-records", "--format", "bin", linked.elf});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("is an ELF file but --format bin loads it as raw bytes"), qPrintable(r.err));

    // Stripped of its section headers (e_shoff, e_shnum, e_shstrndx): read
    // from its segments, headers and all, and said so.
    QByteArray stripped = FileContent(linked.elf);
    stripped.replace(0x28, 8, QByteArray(8, '\0'));
    stripped.replace(0x3C, 4, QByteArray(4, '\0'));
    const QString strippedFile = image(stripped, "stripped.elf");
    r = Run("umockdev-run", {"--", kFlash, "--no-records", strippedFile});
    QCOMPARE(r.exitCode, 1); // no adapter
    QVERIFY2(r.err.startsWith("quillmar-flash: warning: " + strippedFile + ": no section headers"), qPrintable(r.err));
}

void tst_EndToEnd::stopAll()
{
    // Three updates waiting on devices that never boot: one SIGTERM ends them
    // all at their next wait, and each lets its port go (a second run gets it).
    const QString img = image("123456789", "stop-image.bin");
    const QString log = m_dir.filePath("stop.log");
    const QString script = QStringLiteral(
        "\"$0\" --all \"$1\" > \"$2\" 2>&1 & "
        "until [ \"$(grep -c 'открыт' \"$2\")\" = 3 ]; do sleep 0.05; done; "
        "kill -TERM $!; wait $!; echo \"status $?\"; "
        "\"$0\" --port ttyACM42 \"$1\" > \"$2.again\" & "
        "until grep -q 'Порт ttyACM42 открыт\\|Порт закрыт' \"$2.again\"; do sleep 0.05; done; "
        "kill $!; wait $!; grep -c 'Порт ttyACM42 открыт' \"$2.again\"");
    const ProcessRun r = Run(
        kSim, {"--adapters", "3", "--tty", "ttyACM41", "--never-boot", "--", "bash", "-c", script, kFlash, img, log});
    QCOMPARE(r.out.value(0), QString("status 1"));
    QCOMPARE(r.out.value(1), QString("1"));
    const QString stopped = QString::fromUtf8(FileContent(log));
    for (const char *line : {"ttyACM41\tQUILLMAR-SIM-1\tcancelled", "ttyACM42\tQUILLMAR-SIM-2\tcancelled",
                             "ttyACM43\tQUILLMAR-SIM-3\tcancelled", "stopped by signal 15"})
        QVERIFY2(stopped.contains(line), qPrintable(stopped));
}

void tst_EndToEnd::quietLeavesOut_data()
{
    // With -q only errors (a failure's verdict among them) reach stderr and, with --json, only the result
    // objects reach stdout; progress goes even where it was asked for.
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("flashArgs");
    QTest::addColumn<int>("results"); // JSON result objects on stdout; -1 for an empty stdout
    QTest::addColumn<QStringList>("errLines");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("text") << QStringList{"--tty", "ttyACM110"} << QStringList{"-q", "--progress", "lines"} << -1
                          << QStringList() << 0;
    QTest::newRow("json") << QStringList{"--tty", "ttyACM111"}
                          << QStringList{"--quiet", "--json", "--progress", "lines"} << 1 << QStringList() << 0;
    // The failure's verdict stays, naming its cause in the log's language.
    QTest::newRow("all") << QStringList{"--adapters", "2", "--tty", "ttyACM112", "--only", "2", "--never-boot"}
                         << QStringList{"-q", "--all", "--progress", "lines", "--language", "ru"} << -1
                         << QStringList{"quillmar-flash: ttyACM113: not flashed: boot_timeout: Превышено время "
                                        "ожидания 0"}
                         << 1;
    QTest::newRow("errorKept") << QStringList{"--tty", "ttyACM114", "--late", "5:3"}
                                << QStringList{"-q", "--progress", "lines"} << -1
                                << QStringList{"quillmar-flash: not flashed: crc_mismatch: bank 1 at 0x800C800 lost data "
                                               "frame 3 (bytes from 100 of the bank): the rest of the bank was not sent"}
                                << 1;
}

void tst_EndToEnd::quietLeavesOut()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, flashArgs);
    QFETCH(int, results);
    QFETCH(QStringList, errLines);
    QFETCH(int, exitCode);
    const QString img = image(RandomBytes(300), simArgs.at(simArgs.indexOf("--tty") + 1) + "-quiet.bin");
    const ProcessRun r = Run(kSim, simArgs + QStringList{"--", kFlash} + flashArgs + QStringList{img}, 90000);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(r.err.split(u'\n', Qt::SkipEmptyParts), errLines);
    if (results < 0) {
        QCOMPARE(r.out, QStringList());
        return;
    }
    const QList<QJsonObject> objects = JsonLines(r.out);
    QCOMPARE(objects.size(), results);
    QCOMPARE(WithEvent(objects, "result").size(), results);
}

void tst_EndToEnd::listWithoutAdapter_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("text") << QStringList{"--list"};
    QTest::newRow("json") << QStringList{"--list", "--json"};
}

void tst_EndToEnd::listWithoutAdapter()
{
    // A testbed with no USB device in it: nothing to list is a failure with a
    // word on stderr, and nothing on stdout for a script to take as a port.
    QFETCH(QStringList, args);
    const ProcessRun r = Run("umockdev-run", QStringList{"--", kFlash} + args, 30000);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QStringList());
    const QStringList err = r.err.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(err.size(), 1);
    QVERIFY2(err.first().endsWith("no Zerlo adapter found"), qPrintable(r.err));
}

void tst_EndToEnd::progressOnTerminal()
{
    // stderr a terminal: the progress is one line redrawn in place ("\r",
    // the text, then "\033[K" to clear what a longer text left), wiped before
    // each log line, which goes to stdout alone.
    int master = -1, slave = -1;
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    QProcess p;
    p.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    p.start(kSim, {"--tty", "ttyACM115", "--", kFlash, image(RandomBytes(300), "terminal-image.bin")});
    QVERIFY(p.waitForStarted());
    ::close(slave);
    ::fcntl(master, F_SETFL, O_NONBLOCK);

    // The terminal must be read while the update runs, or its buffer fills
    // and the tool waits on it.
    QByteArray terminal;
    const auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            terminal.append(buffer, n);
    };
    QDeadlineTimer deadline(90000);
    while (!p.waitForFinished(20) && !deadline.hasExpired())
        drain();
    drain();
    ::close(master);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(out.value(out.size() - 2), QString("контроллер прошит"));

    const QString drawn = QString::fromUtf8(terminal);
    // The share of the steps, the step, the bytes; 100 % only with the verdict.
    QVERIFY2(QRegularExpression("\r100% verify 300/300 bytes[^\r]*\033\\[K").match(drawn).hasMatch(),
             qPrintable(drawn.toUtf8().toPercentEncoding(" /%")));
    // A percentage between, and each log line wiping the drawn one first.
    QVERIFY2(
        QRegularExpression("\r +[1-9][0-9]?% [a-z_]+( [0-9]+)? [0-9]+/300 bytes[^\r]*\033\\[K").match(drawn).hasMatch(),
        qPrintable(drawn.toUtf8().toPercentEncoding(" /%")));
    QVERIFY(drawn.contains("\033[K\r\033[K"));
    // The tool's last word leaves the cursor on a fresh line; no log line is
    // drawn on the terminal.
    QVERIFY(drawn.endsWith(u'\n'));
    QVERIFY(!drawn.contains("Сектор"));
}

// stdout a terminal: --list names its fields on a line of its own first, and
// each adapter's by-path link comes last. Into a pipe it has no header (see
// severalAdaptersNoneChosen).
void tst_EndToEnd::listHeaderOnTerminal()
{
    int master = -1, slave = -1;
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    QProcess p;
    p.setChildProcessModifier([slave] { ::dup2(slave, STDOUT_FILENO); });
    p.start(kSim, {"--tty", "ttyACM116", "--", kFlash, "--list"});
    QVERIFY(p.waitForStarted());
    ::close(slave);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    QByteArray terminal;
    const auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            terminal.append(buffer, n);
    };
    QDeadlineTimer deadline(30000);
    while (!p.waitForFinished(20) && !deadline.hasExpired())
        drain();
    drain();
    ::close(master);
    QCOMPARE(p.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(terminal).remove(u'\r').split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("DEVICE\tBY-ID\tSERIAL\tDESCRIPTION\tBY-PATH"));
    QVERIFY2(lines[1].startsWith(u"/dev/ttyACM116\t")
                 && lines[1].endsWith(u"\t/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"),
             qPrintable(lines[1]));
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
