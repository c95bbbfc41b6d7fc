// How a file becomes the image quillmar-flash sends: sources that keep a load
// waiting, a load called off, a file that changes while read, what stderr says
// when nothing could be loaded, and the start address a load leaves.
#include "image.h"
#include "imagefile.h"
#include "imageformat.h"
#include "imagepolicy.h"
#include "runplan.h"
#include "recordingoutputs.h"
#include "recordwriter.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillmar;
using namespace recordwriter;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(quillmar::ImageFormat)

namespace {

const QString kFlash = QStringLiteral(QUILLMAR_FLASH);

// Long enough for a load that ends on a second of silence, far too short for
// one that waits for ever.
constexpr auto kDeadline = 15s;

QByteArray Encoded(const QString &path)
{
    return QFile::encodeName(path);
}

const QByteArray kHexText = IhexBase(4, 0x0800) + '\n' + Ihex(0, 0xC800, "123456789") + '\n' + IhexEnd() + '\n';
const QByteArray kSrecText = Srec(3, 0x0800C800, 4, "123456789") + '\n' + Srec(7, 0, 4, {}) + '\n';

// A source that gives a reader nothing for as long as the test likes.
enum class Stall { FifoWithoutWriter, FifoWriterStalls, Pty };

class StalledSource
{
public:
    StalledSource(Stall kind, const QString &dir) : m_kind(kind), m_path(dir + QStringLiteral("/source"))
    {
        if (kind == Stall::Pty) {
            m_held = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (m_held >= 0 && ::grantpt(m_held) == 0 && ::unlockpt(m_held) == 0)
                m_path = QFile::decodeName(::ptsname(m_held));
            return;
        }
        if (::mkfifo(Encoded(m_path).constData(), 0600) != 0)
            return;
        if (kind == Stall::FifoWriterStalls) {
            // Read and write: opens at once and stands for a writer that sent
            // the start of a record and then keeps still.
            m_held = ::open(Encoded(m_path).constData(), O_RDWR | O_CLOEXEC);
            if (m_held >= 0 && ::write(m_held, ":10", 3) != 3)
                release();
        }
    }
    ~StalledSource() { release(); }
    StalledSource(const StalledSource &) = delete;
    StalledSource &operator=(const StalledSource &) = delete;

    bool ready() const { return m_kind == Stall::FifoWithoutWriter || m_held >= 0; }
    const QString &path() const { return m_path; }

    // Lets a reader that still waits go on: the writer side ends.
    void release()
    {
        if (m_kind == Stall::FifoWithoutWriter) {
            // A reader waiting in open() lets a writer in, whose close is the end.
            const int writer = ::open(Encoded(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        if (m_held >= 0)
            ::close(m_held);
        m_held = -1;
    }

private:
    const Stall m_kind;
    QString m_path;
    int m_held = -1;
};

// Writes a byte to a FIFO now and then, never leaving it silent for long. It
// holds the FIFO open from the start, so a reader finds a writer at once.
class TricklingWriter
{
public:
    explicit TricklingWriter(const QString &path)
        : m_fd(::open(Encoded(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC)), m_thread([this] {
              while (m_fd >= 0 && !m_done) {
                  if (::write(m_fd, "0", 1) < 0)
                      break;
                  std::this_thread::sleep_for(100ms);
                  // Nothing left in the FIFO: someone reads it.
                  int pending = 0;
                  if (::ioctl(m_fd, FIONREAD, &pending) == 0 && pending == 0)
                      m_read = true;
              }
          })
    {
    }
    ~TricklingWriter()
    {
        m_done = true;
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TricklingWriter(const TricklingWriter &) = delete;
    TricklingWriter &operator=(const TricklingWriter &) = delete;

    bool ready() const { return m_fd >= 0; }
    // A reader has taken what was written.
    bool read() const { return m_read; }

private:
    const int m_fd;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_read{false};
    std::thread m_thread;
};

struct Finished
{
    bool ended = false;
    int exitCode = -1;
    QString err;
};

Finished Finish(QProcess &p)
{
    Finished f;
    f.ended = p.waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
    if (!f.ended) {
        p.kill();
        p.waitForFinished();
    }
    f.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    f.err = QString::fromUtf8(p.readAllStandardError());
    return f;
}

// What a load says when it left the image empty: the record text's fault or
// what reading said.
QString WhyEmpty(const ImageFileLoad &load, const QString &path)
{
    return load.error ? load.error->describe(path) : load.raw.reason;
}

// How a file is changed while it is read, or not.
enum class Change { None, Appended, Retimed };

void ChangeFile(const QString &path, Change how)
{
    if (how == Change::Appended) {
        QFile f(path);
        if (f.open(QIODevice::Append))
            f.write("\n");
    } else if (how == Change::Retimed) {
        // The same length, another time: what a writer that replaced bytes
        // in place leaves behind.
        struct stat info
        {
        };
        ::stat(Encoded(path).constData(), &info);
        timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_sec -= 10;
        ::utimensat(AT_FDCWD, Encoded(path).constData(), times, 0);
    }
}

} // namespace

Q_DECLARE_METATYPE(Stall)
Q_DECLARE_METATYPE(Change)

class tst_ImageLoad : public QObject
{
    Q_OBJECT

private slots:
    void stalledSources_data();
    void stalledSources();
    void stopDuringLoad_data();
    void stopDuringLoad();
    void changedWhileRead_data();
    void changedWhileRead();
    void failureSaysWhy_data();
    void failureSaysWhy();
    void damagedRecordNamedWrittenOut();

    void startAddress_data();
    void startAddress();
};

void tst_ImageLoad::stalledSources_data()
{
    QTest::addColumn<Stall>("stall");
    QTest::addColumn<ImageFormat>("format");
    QTest::addColumn<QString>("why"); // what the empty load says; empty: nothing

    const auto B = ImageFormat::Bin, H = ImageFormat::IntelHex, S = ImageFormat::SRecord, A = ImageFormat::Auto;
    const QString silence("Connection timed out");
    for (const auto &[name, stall] :
         {std::pair{"FIFO without writer", Stall::FifoWithoutWriter},
          std::pair{"FIFO whose writer stalls", Stall::FifoWriterStalls}, std::pair{"pty", Stall::Pty}}) {
        const bool silent = stall != Stall::FifoWithoutWriter;
        QTest::addRow("%s, bin", name) << stall << B << (silent ? silence : QString());
        QTest::addRow("%s, ihex", name) << stall << H
                                        << (silent ? "read error: " + silence : QString("no end-of-file record"));
        QTest::addRow("%s, srec", name) << stall << S
                                        << (silent ? "read error: " + silence : QString("no termination record"));
        QTest::addRow("%s, auto", name) << stall << A << (silent ? silence : QString());
        QTest::addRow("%s, elf", name) << stall << ImageFormat::Elf
                                       << (silent ? "read error: " + silence : QString("not a valid ELF file"));
    }
}

// Every load comes back: a FIFO opens without its writer, a stream silent for
// a second ends the read, whatever format the text is read as.
void tst_ImageLoad::stalledSources()
{
    QFETCH(Stall, stall);
    QFETCH(ImageFormat, format);
    QFETCH(QString, why);

    QTemporaryDir dir;
    StalledSource source(stall, dir.path());
    QVERIFY(source.ready());

    Image image;
    image.ImageSize = 5; // a previous image, to be replaced
    RecordingOutputs out;
    auto loading = std::async(std::launch::async, [&] { return LoadImageFile(image, source.path(), format, out); });
    if (loading.wait_for(kDeadline) != std::future_status::ready) {
        source.release();
        loading.wait();
        QFAIL("the load waited for the source");
    }
    const ImageFileLoad load = loading.get();
    QCOMPARE(image.ImageSize, 0u);
    if (why.isEmpty())
        QCOMPARE(WhyEmpty(load, source.path()), QString());
    else
        QVERIFY2(WhyEmpty(load, source.path()).contains(why), qPrintable(WhyEmpty(load, source.path())));
}

void tst_ImageLoad::stopDuringLoad_data()
{
    QTest::addColumn<QString>("format");
    for (const char *format : {"bin", "ihex", "srec", "elf", "auto"})
        QTest::newRow(format) << QString(format);
}

// A load that a stream keeps going ends at a stop signal, with the failure's
// exit status and a word on stderr.
void tst_ImageLoad::stopDuringLoad()
{
    QFETCH(QString, format);
    QTemporaryDir dir;
    const QString path = dir.filePath("trickle");
    QCOMPARE(::mkfifo(Encoded(path).constData(), 0600), 0);

    TricklingWriter writer(path);
    QVERIFY(writer.ready());
    QProcess flash;
    flash.start(kFlash, {"--format", format, path});
    QVERIFY(flash.waitForStarted());
    // The tool takes the bytes once it loads, and it loads only after it has
    // set up its stop signals.
    QTRY_VERIFY_WITH_TIMEOUT(writer.read(), 10000);
    QCOMPARE(::kill(pid_t(flash.processId()), SIGINT), 0);
    const Finished f = Finish(flash);
    QVERIFY2(f.ended, "the load went on after SIGINT");
    QCOMPARE(f.exitCode, 1);
    QCOMPARE(f.err, QString("quillmar-flash: cannot load %1: stopped by signal %2\n").arg(path).arg(SIGINT));
}

void tst_ImageLoad::changedWhileRead_data()
{
    QTest::addColumn<ImageFormat>("format");
    QTest::addColumn<Change>("how");
    for (const auto &[name, format] : {std::pair{"bin", ImageFormat::Bin}, std::pair{"ihex", ImageFormat::IntelHex},
                                       std::pair{"srec", ImageFormat::SRecord}, std::pair{"auto", ImageFormat::Auto}}) {
        QTest::addRow("%s, unchanged", name) << format << Change::None;
        QTest::addRow("%s, appended", name) << format << Change::Appended;
        QTest::addRow("%s, retimed", name) << format << Change::Retimed;
    }
}

// A file written while it is read may be half old and half new; the device
// would confirm it all the same, since the CRC is taken over what was read.
void tst_ImageLoad::changedWhileRead()
{
    QFETCH(ImageFormat, format);
    QFETCH(Change, how);

    QTemporaryDir dir;
    const QString path = dir.filePath("image");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(format == ImageFormat::SRecord ? kSrecText : kHexText);
    f.close();

    // The load asks whether to stop before it reads: the moment the file
    // changes here, after the load has looked at it.
    bool changed = false;
    Image image;
    RecordingOutputs out;
    const ImageFileLoad load = LoadImageFile(image, path, format, out, [&] {
        if (!changed)
            ChangeFile(path, how);
        changed = true;
        return false;
    });
    QVERIFY(changed);
    if (how == Change::None) {
        QVERIFY(image.ImageSize > 0);
        return;
    }
    QCOMPARE(image.ImageSize, 0u);
    QVERIFY2(WhyEmpty(load, path).contains("the file changed while it was read"), qPrintable(WhyEmpty(load, path)));
}

void tst_ImageLoad::failureSaysWhy_data()
{
    QTest::addColumn<QString>("source"); // empty, fifo, large, missing
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QString>("reason");
    for (const bool quiet : {false, true}) {
        const char *mode = quiet ? "-q" : "plain";
        QTest::addRow("empty file, %s", mode) << "empty" << quiet << "no data";
        QTest::addRow("FIFO without writer, %s", mode) << "fifo" << quiet << "no data";
        QTest::addRow("over the storage, %s", mode)
            << "large" << quiet << "2097153 bytes is more than the image holds (2097152)";
        QTest::addRow("missing, %s", mode) << "missing" << quiet << "No such file or directory";
    }
}

// An image that could not be loaded ends the run with one line on stderr that
// says why, --quiet or not.
void tst_ImageLoad::failureSaysWhy()
{
    QFETCH(QString, source);
    QFETCH(bool, quiet);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString path = dir.filePath(source);
    if (source == "fifo") {
        QCOMPARE(::mkfifo(Encoded(path).constData(), 0600), 0);
    } else if (source != "missing") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(source == "large" ? qint64(Image::kCapacity) + 1 : 0));
    }
    QProcess flash;
    flash.start(kFlash, quiet ? QStringList{"-q", path} : QStringList{path});
    const Finished f = Finish(flash);
    QVERIFY(f.ended);
    QCOMPARE(f.exitCode, 1);
    QCOMPARE(f.err, QString("quillmar-flash: cannot load %1: %2\n").arg(path, reason));
}

// A damaged record text is refused with its line under the file's name,
// written out as a terminal may show it.
void tst_ImageLoad::damagedRecordNamedWrittenOut()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("fw\x1b[2J.hex");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QVERIFY(f.write(":0100000055AA\n:0X\n") > 0);
    f.close();
    QProcess flash;
    flash.start(kFlash, {"--no-records", "--format", "ihex", path});
    const Finished done = Finish(flash);
    QVERIFY(done.ended);
    QCOMPARE(done.exitCode, 1);
    QVERIFY2(done.err.startsWith(QStringLiteral("quillmar-flash: %1/fw\\x1b[2J.hex:2: ").arg(dir.path())),
             qPrintable(done.err));
}

void tst_ImageLoad::startAddress_data()
{
    QTest::addColumn<int>("fromFile"); // -1: none
    QTest::addColumn<int>("given");    // -1: none
    QTest::addColumn<int>("address");  // -1: refused
    QTest::newRow("neither: default") << -1 << -1 << 0x0800C800;
    QTest::newRow("given only") << -1 << 0x08004000 << 0x08004000;
    QTest::newRow("file only") << 0x08010000 << -1 << 0x08010000;
    QTest::newRow("both agree") << 0x08010000 << 0x08010000 << 0x08010000;
    QTest::newRow("both disagree") << 0x08010000 << 0x0800C800 << -1;
}

void tst_ImageLoad::startAddress()
{
    QFETCH(int, fromFile);
    QFETCH(int, given);
    QFETCH(int, address);
    const auto opt = [](int v) { return v < 0 ? std::nullopt : std::optional<quint32>(quint32(v)); };
    const auto result = ResolveStartAddress(opt(fromFile), opt(given), 0x0800C800, QStringLiteral("--address"));
    if (address < 0)
        QCOMPARE(std::get<QString>(result),
                 QString("--address 0x800C800 disagrees with the image's own start address 0x8010000"));
    else
        QCOMPARE(std::get<quint32>(result), quint32(address));
}

QTEST_GUILESS_MAIN(tst_ImageLoad)
#include "tst_imageload.moc"
