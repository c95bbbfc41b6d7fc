/*
 * Checks the table-driven checksum against a slow one, the clamping rules of the progress state,
 * and loading an image from a path or an open device. A method ending in _data fills a table, and
 * the method it is named after runs once per row. The load tests hand LoadImage an image, a source
 * and a RecordingOutputs, then compare the returned problem, the size left in the image and the
 * reported lines. Two small devices stand in for sources that a plain file cannot imitate: one
 * that fails part-way and one far longer than the storage.
 */
#include "crc16.h"
#include "image.h"
#include "recordingoutputs.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillmar;

namespace {

// Bit-at-a-time definition, against which the table-driven routine is checked.
quint16 ReferenceCrc(const QByteArray &data)
{
    // Starting from 0xFFFF means empty input gives 0xFFFF, the checksum the tests expect of an
    // empty image.
    quint16 crc = 0xFFFF;
    for (char c : data) {
        // Plain char may be signed; without the cast a byte from 0x80 up would sign-extend and
        // flip the upper half of the checksum too.
        crc ^= quint8(c);
        // Bits leave at the low end, and each 1 that drops out folds in 0xA001. For the single
        // byte 0xE1 the checksum starts as 0xFF1E and runs 0x7F8F, 0x9FC6, 0x4FE3, 0x87F0, 0x43F8,
        // 0x21FC, 0x10FE, 0x087F.
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

quint16 CrcOf(const QByteArray &data)
{
    return Crc16(reinterpret_cast<const quint8 *>(data.constData()), quint32(data.size()));
}

// Hands out some bytes, then fails, as a disk going bad part-way would.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(qint64 goodBytes) : m_good(goodBytes) { open(ReadOnly); }
    // A sequential device has no length to ask for, so the failure can only be met by reading.
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        // Running out is reported as an error, not as the end of the data. With 10000 bytes left
        // and 16384 asked for, one call gives 10000 and the next returns -1.
        if (m_good == 0)
            return -1;
        const qint64 n = std::min(max, m_good);
        std::fill_n(data, n, 'x');
        m_good -= n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_good;
};

// A stream far longer than the storage that counts what is taken from it.
class LongStream : public QIODevice
{
public:
    // Unbuffered: taken counts what the load asked for, not read-ahead.
    LongStream() { open(ReadOnly | Unbuffered); }
    bool isSequential() const override { return true; }
    // Doubles as the read position, and is public so that the test can see how far the load went.
    qint64 taken = 0;

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = std::min(max, kLength - taken);
        std::fill_n(data, n, 'z');
        taken += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // 128 MiB, long enough that reading it to the end cannot be mistaken for stopping at the
    // storage's limit, yet finite.
    static constexpr qint64 kLength = 64 * qint64(Image::kCapacity);
};

// The first block device under /dev, empty when there is none.
QString SomeBlockDevice()
{
    // QDir::System is what makes entryList include device nodes. It lets character devices through
    // as well, hence the check of each name below.
    const QStringList names = QDir(QStringLiteral("/dev")).entryList(QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        // The word struct is needed because stat is also the name of a function.
        struct stat info
        {
        };
        const QString path = QStringLiteral("/dev/") + name;
        // stat follows symbolic links, so a link to a block device counts; a name that cannot be
        // examined is passed over.
        if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISBLK(info.st_mode))
            return path;
    }
    return {};
}

// Where a load reads from: made by the test, since FIFOs and pipes need a
// writer side of their own.
enum class Source { Missing, Directory, BlockDevice, Null, Zero, FifoWithoutWriter, FifoSilentWriter, Pipe };

} // namespace

// Lets the enum travel through a test table. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Source)
Q_DECLARE_METATYPE(LoadProblem)

class tst_Image : public QObject
{
    Q_OBJECT

private slots:
    void crcCheckValues_data();
    void crcCheckValues();
    void crcMatchesBitwiseDefinition();

    void progressRules_data();
    void progressRules();

    void loadFile_data();
    void loadFile();
    void tooLargeFileIsRefused();
    void readErrorLeavesImageEmpty();
    void shorterFileAfterLonger();
    void specialFiles_data();
    void specialFiles();
    void endlessStreamReadOnlyPastStorage();
};

void tst_Image::crcCheckValues_data()
{
    QTest::addColumn<QByteArray>("data");
    // A value streamed into a row must have exactly its column's type, so int is used to take
    // plain literals; the test narrows it back to 16 bits.
    QTest::addColumn<int>("crc");
    QTest::newRow("empty") << QByteArray() << 0xFFFF;
    QTest::newRow("123456789") << QByteArray("123456789") << 0x4B37;
    QTest::newRow("abc") << QByteArray("abc") << 0x5749;
}

void tst_Image::crcCheckValues()
{
    // QFETCH looks the column up by the variable's name, so the two must be renamed together.
    QFETCH(QByteArray, data);
    QFETCH(int, crc);
    QCOMPARE(CrcOf(data), quint16(crc));
}

void tst_Image::crcMatchesBitwiseDefinition()
{
    // Every length round the 16-byte slices, at every alignment, and a long run.
    QRandomGenerator rng(1234);
    QByteArray pool(4096 + 64, Qt::Uninitialized);
    for (char &c : pool)
        c = char(rng.bounded(256));
    for (int offset = 0; offset < 16; ++offset)
        for (int length = 0; length <= 64; ++length) {
            const QByteArray slice = pool.mid(offset, length);
            QCOMPARE(CrcOf(slice), ReferenceCrc(slice));
        }
    QCOMPARE(CrcOf(pool), ReferenceCrc(pool));
    // A checksum carried on from a first part must equal that of the whole. Since 1000 is 62 * 16
    // + 8, the cut does not fall on a multiple of 16.
    const QByteArray head = pool.left(1000), tail = pool.mid(1000);
    QCOMPARE(Crc16Update(CrcOf(head), reinterpret_cast<const quint8 *>(tail.constData()), quint32(tail.size())),
             CrcOf(pool));
}

void tst_Image::progressRules_data()
{
    // Steps: "m<n>" set maximum, "p<n>" set position, "a<n>" advance.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("position");
    // No steps at all, so this row pins down the state a new ProgressState begins with.
    QTest::newRow("start") << QStringList{} << 100 << 0;
    QTest::newRow("position above maximum reads back as maximum") << QStringList{"p150"} << 100 << 100;
    QTest::newRow("negative position is 0") << QStringList{"p50", "p-3"} << 100 << 0;
    QTest::newRow("advances stop at maximum") << QStringList{"m100", "a50", "a50", "a50"} << 100 << 100;
    // The position is clamped when set, not when read: 500 is held as 100, so after the maximum
    // grows an advance of 50 gives 150, not 550.
    QTest::newRow("advance reads the held position") << QStringList{"p500", "m1000", "a50"} << 1000 << 150;
    // Kept in 16 bits, 70000 would come back as 4464.
    QTest::newRow("maximum beyond 16 bits") << QStringList{"m2097152", "p70000"} << 2097152 << 70000;
    QTest::newRow("lower maximum pulls position down") << QStringList{"p80", "m40"} << 40 << 40;
    // The first advance would reach 2147483650, three past the largest 32-bit signed value, and
    // must stop at the maximum instead of wrapping to a negative number.
    QTest::newRow("advance near the 32-bit limit")
        << QStringList{"m2147483647", "p2147483600", "a50", "a50"} << 2147483647 << 2147483647;
}

void tst_Image::progressRules()
{
    QFETCH(QStringList, steps);
    ProgressState bar;
    for (const QString &step : steps) {
        // Everything after the letter is the number, sign included, so "p-3" sets position -3.
        const qint32 n = step.mid(1).toInt();
        switch (step.at(0).toLatin1()) {
        case 'm':
            bar.setMaximum(n);
            break;
        case 'p':
            bar.setPosition(n);
            break;
        case 'a':
            bar.advance(n);
            break;
        }
    }
    // QTEST compares directly with the named column of the current row; the cast gives it the
    // column's type.
    QTEST(int(bar.maximum()), "maximum");
    QTEST(int(bar.position()), "position");
}

void tst_Image::loadFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("123456789") << QByteArray("123456789") << true << QStringList{"Кол-во байт = 9", "CRC = 0x4B37"};
    QTest::newRow("empty file") << QByteArray() << true << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"};
    // This byte's checksum is below 0x1000, which shows that the report pads to four digits.
    QTest::newRow("CRC with leading zero")
        << QByteArray(1, char(0xE1)) << true << QStringList{"Кол-во байт = 1", "CRC = 0x087F"};
    // Eleven characters and CR LF make 13 bytes: this load does not interpret records.
    QTest::newRow("hex text is kept as text")
        << QByteArray(":00000001FF\r\n") << true << QStringList{"Кол-во байт = 13", "CRC = 0x868A"};
    // The reported lines match those of an empty file; only the returned problem and reason tell
    // the two apart.
    QTest::newRow("missing file") << QByteArray() << false << QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"};
}

void tst_Image::loadFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    QFETCH(QStringList, lines);

    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    if (exists) {
        // The file object ends with this block, which flushes and closes it before the load opens
        // the path.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    Image image;
    RecordingOutputs out;
    const LoadResult result = LoadImage(image, path, out);
    QCOMPARE(out.lines, lines);
    QCOMPARE(result.problem, exists ? LoadProblem::None : LoadProblem::CannotOpen);
    QCOMPARE(result.reason, exists ? QString() : QString("No such file or directory"));
    QCOMPARE(image.ImageSize, quint32(content.size()));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.data()), content.size()), content);
}

void tst_Image::tooLargeFileIsRefused()
{
    QTemporaryDir dir;
    // The largest size that fits, 2097152, and the first that does not.
    for (const qint64 size : {qint64(Image::kCapacity), qint64(Image::kCapacity) + 1}) {
        const QString path = dir.filePath(QString::number(size));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Sets the length without writing any content, which is enough as only the size matters
        // here.
        QVERIFY(f.resize(size));
        f.close();

        Image image;
        RecordingOutputs out;
        const LoadResult result = LoadImage(image, path, out);
        if (size == Image::kCapacity) {
            QCOMPARE(result.problem, LoadProblem::None);
            QCOMPARE(image.ImageSize, Image::kCapacity);
            QCOMPARE(out.lines.first(), QString("Кол-во байт = 2097152"));
        } else {
            QCOMPARE(result.problem, LoadProblem::TooLarge);
            QCOMPARE(image.ImageSize, 0u);
            QCOMPARE(out.lines, (QStringList{"Файл слишком большой: 2097153 байт (не более 2097152)", "Кол-во байт = 0",
                                             "CRC = 0xFFFF"}));
        }
    }

    // A device that knows its length is refused by it, unread.
    QByteArray big(Image::kCapacity + 10, 'z');
    // A QBuffer is not sequential and reports its size, so the message can give the exact 2097162
    // where a stream only gets "more than 2097152".
    QBuffer pipeLike(&big);
    pipeLike.open(QIODevice::ReadOnly);
    Image image;
    RecordingOutputs out;
    LoadImage(image, pipeLike, out);
    QCOMPARE(out.lines.first(), QString("Файл слишком большой: 2097162 байт (не более 2097152)"));
    QCOMPARE(image.ImageSize, 0u);
}

void tst_Image::readErrorLeavesImageEmpty()
{
    Image image;
    // A non-zero size beforehand, so that the zero below shows the load reset it.
    image.ImageSize = 77;
    // The 10000 bytes that arrive before the failure must not be kept as a short image.
    FailingDevice failing(10000);
    RecordingOutputs out;
    QCOMPARE(LoadImage(image, failing, out).problem, LoadProblem::ReadFailed);
    QCOMPARE(image.ImageSize, 0u);
    QCOMPARE(out.lines, (QStringList{"Кол-во байт = 0", "CRC = 0xFFFF"}));
}

void tst_Image::shorterFileAfterLonger()
{
    QTemporaryDir dir;
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    Image image;
    RecordingOutputs out;
    LoadImage(image, write("long", "ABCDEFGHIJ"), out);
    LoadImage(image, write("short", "123456789"), out);
    QCOMPARE(image.ImageSize, 9u);
    // This is the checksum of the nine new bytes alone; the leftover tenth must not enter it.
    QCOMPARE(image.ImageCrc, quint16(0x4B37));
    // The stale tenth byte stays in the storage but is outside the image.
    QCOMPARE(image.ImageBuffer[9], quint8('J'));
}

void tst_Image::specialFiles_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<LoadProblem>("problem");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("lines");

    const QStringList empty{"Кол-во байт = 0", "CRC = 0xFFFF"};
    // The length of an endless source is unknown, hence "more than" in place of a number, followed
    // by the lines of an empty image.
    const QStringList endless = QStringList{"Файл слишком большой: более 2097152 байт (не более 2097152)"} + empty;
    QTest::newRow("missing") << Source::Missing << LoadProblem::CannotOpen << "No such file or directory" << empty;
    QTest::newRow("directory") << Source::Directory << LoadProblem::CannotOpen << "Is a directory" << empty;
    // The empty reason leaves the wording open; the test still insists that there is one.
    QTest::newRow("block device") << Source::BlockDevice << LoadProblem::CannotOpen << QString() << empty;
    QTest::newRow("/dev/null") << Source::Null << LoadProblem::None << QString() << empty;
    QTest::newRow("/dev/zero") << Source::Zero << LoadProblem::TooLarge << QString() << endless;
    // With nobody writing, a read meets the end at once, so this counts as an empty image and not
    // as a failure.
    QTest::newRow("FIFO without writer") << Source::FifoWithoutWriter << LoadProblem::None << QString() << empty;
    // Here a writer exists but sends nothing, so there is neither data nor an end, and the load
    // has to give up by itself.
    QTest::newRow("FIFO with a silent writer")
        << Source::FifoSilentWriter << LoadProblem::ReadFailed << "Connection timed out" << empty;
    QTest::newRow("pipe") << Source::Pipe << LoadProblem::None << QString()
                          << QStringList{"Кол-во байт = 9", "CRC = 0x4B37"};
}

// Nothing here may hang the loading thread: a FIFO opens without a writer and
// a stream is read no further than the storage.
void tst_Image::specialFiles()
{
    QFETCH(Source, source);
    QFETCH(LoadProblem, problem);
    QFETCH(QString, reason);
    QFETCH(QStringList, lines);

    QTemporaryDir dir;
    QString path = dir.filePath("image.bin");
    int held = -1; // a descriptor the test keeps open while loading
    // Set up before the first check, because a failing QCOMPARE or a QSKIP returns from the method
    // early and would otherwise leave the descriptor open.
    const auto closeHeld = qScopeGuard([&] {
        if (held >= 0)
            ::close(held);
    });
    switch (source) {
    case Source::Missing:
        break;
    case Source::Directory:
        path = dir.path();
        break;
    case Source::BlockDevice:
        path = SomeBlockDevice();
        if (path.isEmpty())
            QSKIP("no block device here");
        break;
    case Source::Null:
        path = "/dev/null";
        break;
    case Source::Zero:
        path = "/dev/zero";
        break;
    case Source::FifoWithoutWriter:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case Source::FifoSilentWriter:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        // Read and write: opens at once and stands for a writer that keeps still.
        held = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(held >= 0);
        break;
    case Source::Pipe: {
        int ends[2];
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
        held = ends[0];
        // Nine bytes fit in the pipe's own buffer, so this does not block although nobody reads
        // yet. Closing the write end afterwards gives the reader its end of data.
        QCOMPARE(::write(ends[1], "123456789", 9), 9);
        ::close(ends[1]);
        // The path names a descriptor of this process, so the read end has to stay open until the
        // load is done.
        path = QString("/proc/self/fd/%1").arg(ends[0]);
        break;
    }
    }

    Image image;
    image.ImageSize = 5;
    RecordingOutputs out;
    const LoadResult result = LoadImage(image, path, out);
    QCOMPARE(result.problem, problem);
    if (!reason.isEmpty())
        QCOMPARE(result.reason, reason);
    // A reason is present exactly when there is a problem, which includes input that is too large.
    QCOMPARE(result.reason.isEmpty(), problem == LoadProblem::None);
    QCOMPARE(out.lines, lines);
}

void tst_Image::endlessStreamReadOnlyPastStorage()
{
    LongStream stream;
    Image image;
    RecordingOutputs out;
    QCOMPARE(LoadImage(image, stream, out).problem, LoadProblem::TooLarge);
    // One byte more than fits is enough to know that the stream is too long, so 2097153 are taken
    // and no more.
    QCOMPARE(stream.taken, qint64(Image::kCapacity) + 1);
    QCOMPARE(out.lines.first(), QString("Файл слишком большой: более 2097152 байт (не более 2097152)"));
    QCOMPARE(image.ImageSize, 0u);
}

QTEST_GUILESS_MAIN(tst_Image)
#include "tst_image.moc"
