// quillmar-flash in real time against the simulated adapter: the real serial
// port, the real adapter search under umockdev, the protocol's real waits.
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run
{
    int exitCode = -1;
    QStringList out;
    QString err;
};

Run run(const QString &program, const QStringList &args, int timeoutMs = 120000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    Run r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(size);
    for (char &c : bytes)
        c = char(rng.bounded(256));
    return bytes;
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
    void multiBankUpdate();
    void noAdapter();
    void portHeldByAnother();
    void deviceNeverBoots();
    void faultMatrix_data();
    void faultMatrix();
    void fullStorage();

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
    QTest::newRow("address without value") << QStringList{img, "--address"} << 2 << QStringList()
                                           << "quillmar-flash: --address needs a value";
    QTest::newRow("refused address") << QStringList{"--address", "800C800", img} << 2 << QStringList()
                                     << "'800C800' is not a valid integer value.\n";
    QTest::newRow("refused address, image missing") << QStringList{"--address=0x10 ", "/nonexistent"} << 2
                                                    << QStringList() << "'0x10 ' is not a valid integer value.\n";
    QTest::newRow("empty image") << QStringList{empty} << 1 << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"}
                                 << QString();
    QTest::newRow("missing image") << QStringList{"/nonexistent/image.bin"} << 1
                                   << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"}
                                   << "quillmar-flash: cannot load /nonexistent/image.bin: No such file or directory\n";
    QTest::newRow("directory") << QStringList{m_dir.path()} << 1 << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"}
                               << QString("quillmar-flash: cannot load %1: Is a directory\n").arg(m_dir.path());
    QTest::newRow("too large") << QStringList{big} << 1
                               << QStringList{"Файл слишком большой: 2097153 байт (не более 2097152)",
                                              "Кол-во байт = 0", "CRC = 0xFFFF"}
                               << QString();
}

void tst_EndToEnd::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, out);
    QFETCH(QString, errStart);
    const Run r = run(kFlash, args, 10000);
    QCOMPARE(r.exitCode, exitCode);
    if (args == QStringList{"--help"})
        QVERIFY(r.out.first().startsWith("Usage: quillmar-flash"));
    else
        QCOMPARE(r.out, out);
    QVERIFY2(r.err.startsWith(errStart), qPrintable(r.err));
    if (errStart.isEmpty())
        QCOMPARE(r.err, QString());
}

void tst_EndToEnd::multiBankUpdate()
{
    const QByteArray content = randomBytes(45000);
    const QString flash = m_dir.filePath("flash.bin");
    const Run r = run(kSim, {"--tty", "ttyACM11", "--flash-out", flash, "--", kFlash, image(content)});
    QCOMPARE(r.out, (QStringList{"Кол-во байт = 45000", r.out.value(1), "Порт ttyACM11 открыт", "Перешли в бут",
                                 "Передача параметров: Ок", "Память очищена", "Идет запись",
                                 "Сектор 1  Адрес 0x800C800", "Сектор 2  Адрес 0x8011800",
                                 "Сектор 3  Адрес 0x8016800", "CRC сошлось", "контроллер прошит", "Порт закрыт"}));
    QCOMPARE(r.exitCode, 0);
    QFile written(flash);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll() == content);
}

void tst_EndToEnd::noAdapter()
{
    const Run r = run("umockdev-run", {"--", kFlash, image("123456789")});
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
    const Run r = run(kSim, {"--tty", "ttyACM12", "--never-boot", "--", "sh", "-c", script, kFlash, img, first});
    QCOMPARE(r.out, (QStringList{"Кол-во байт = 9", "CRC = 0x4B37", "Состояние: Порт занят или не существует",
                                 "Порт закрыт"}));
    QCOMPARE(r.exitCode, 1);
}

void tst_EndToEnd::deviceNeverBoots()
{
    const Run r = run(kSim, {"--tty", "ttyACM13", "--never-boot", "--", kFlash, image("123456789")});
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
    QTest::newRow("unplugged") << QStringList{"--tty", "ttyACM31", "--unplug-after", "6000"} << 45000
                               << "Превышено время ожидания 3";
    QTest::newRow("silentMidBank") << QStringList{"--tty", "ttyACM32", "--silent-after", "100"} << 45000
                                   << "Превышено время ожидания 3";
    QTest::newRow("garbage") << QStringList{"--tty", "ttyACM33", "--extra-bytes", "12"} << 300
                             << "контроллер прошит";
    QTest::newRow("lateDataReply") << QStringList{"--tty", "ttyACM34", "--late", "5:3"} << 30000 << "CRC неверный";
    QTest::newRow("lateVerifyReply") << QStringList{"--tty", "ttyACM35", "--late", "8"} << 300 << "CRC не ответил";
    // A stray byte ahead of the first verdict reply, with the image never
    // committed: the shifted reply must not pass for "CRC matched".
    QTest::newRow("strayByteBeforeVerdict")
        << QStringList{"--tty", "ttyACM36", "--silent", "5:1", "--stray-byte", "7:6", "--check-ms", "500"} << 300
        << "CRC неверный";
}

void tst_EndToEnd::faultMatrix()
{
    QFETCH(QStringList, simArgs);
    QFETCH(int, size);
    QFETCH(QString, verdict);
    const Run r = run(kSim, simArgs + QStringList{"--", kFlash, image(randomBytes(size))}, 90000);
    QCOMPARE(r.out.value(r.out.size() - 2), verdict);
    QCOMPARE(r.out.last(), QString("Порт закрыт"));
    QCOMPARE(r.exitCode, verdict == "контроллер прошит" ? 0 : 1);
}

void tst_EndToEnd::fullStorage()
{
    // The whole 2 MiB storage, about ten minutes at the protocol's pace: run
    // only when asked for (QUILLMAR_LONG_TESTS).
    if (qEnvironmentVariableIsEmpty("QUILLMAR_LONG_TESTS"))
        QSKIP("long test: set QUILLMAR_LONG_TESTS=1");
    const QByteArray content = randomBytes(2097152);
    const QString flash = m_dir.filePath("flash2m.bin");
    const Run r = run(kSim, {"--tty", "ttyACM40", "--flash-out", flash, "--", kFlash, image(content)}, 1500000);
    QStringList notSectors = r.out;
    notSectors.removeIf([](const QString &line) { return line.startsWith("Сектор"); });
    QVERIFY2(r.out.value(r.out.size() - 2) == "контроллер прошит", qPrintable(notSectors.join(u'\n')));
    QCOMPARE(r.out.filter("Сектор").size(), 103);
    QCOMPARE(r.exitCode, 0);
    QFile written(flash);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll() == content);
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
