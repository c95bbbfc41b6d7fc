#include "discovery.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace quillmar;

namespace {

// The controlling side of a fresh pseudo-terminal, standing in for the adapter.
class Pty
{
public:
    Pty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_name = QString::fromLocal8Bit(::ptsname(m_master));
    }
    ~Pty()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    QString name() const { return m_name; }
    void send(const QByteArray &bytes) const
    {
        QCOMPARE(::write(m_master, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::tcdrain(m_master);
    }
    QByteArray receive() const
    {
        char buf[256];
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }
    termios settings() const
    {
        termios t{};
        ::tcgetattr(m_master, &t);
        return t;
    }

private:
    int m_master = -1;
    QString m_name;
};

// A port opened on a fresh pseudo-terminal and set up as the tool sets it up.
struct Line
{
    Line()
    {
        if (port.Open(pty.name()))
            port.Configure(300);
    }
    Pty pty;
    SerialPort port;
};

} // namespace

class tst_Link : public QObject
{
    Q_OBJECT

private slots:
    void openIsExclusive();
    void configureSetsLineFormat();
    void readTiming();
    void readReturnsWhatIsWaiting();
    void purgeDropsUnreadInput();
    void writeReachesTheOtherSide();
    void failuresAreResults();
    void pickAdapter_data();
    void pickAdapter();
    void searchWithoutAdapterKeepsName();
};

void tst_Link::openIsExclusive()
{
    Pty pty;
    SerialPort first, second;
    QVERIFY(first.Open(pty.name()));
    QVERIFY(!second.Open(pty.name()));
    QVERIFY(!second.isOpen());
    QVERIFY(first.Close());
    QVERIFY(second.Open(pty.name()));
}

void tst_Link::configureSetsLineFormat()
{
    Pty pty;
    SerialPort port;
    QVERIFY(port.Open(pty.name()));
    QVERIFY(port.Configure(300));
    // A pty keeps the line settings (not the speed), so the other side can read them.
    const termios t = pty.settings();
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QCOMPARE(t.c_iflag & (IXON | IXOFF | IXANY), tcflag_t(0));
    QCOMPARE(t.c_lflag & (ICANON | ECHO), tcflag_t(0));
}

void tst_Link::readTiming()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &[pty, port] = line;
    quint8 buf[10];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(port.Read(buf, sizeof buf), 0u);
    // Measured, not asserted tightly: the wait for a first byte is about 10 ms.
    qInfo("empty read took %lld ms", timer.elapsed());
    QVERIFY(timer.elapsed() >= 9);
}

void tst_Link::readReturnsWhatIsWaiting()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &[pty, port] = line;
    pty.send("\x01\x02\x03\x04");
    QTest::qWait(20);
    quint8 buf[10] = {};
    QCOMPARE(port.Read(buf, 10), 4u);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 4), QByteArray("\x01\x02\x03\x04"));

    // More waiting than asked for: the rest stays for the next read.
    pty.send(QByteArray(15, 'z'));
    QTest::qWait(20);
    QCOMPARE(port.Read(buf, 10), 10u);
    QCOMPARE(port.Read(buf, 10), 5u);
}

void tst_Link::purgeDropsUnreadInput()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &[pty, port] = line;
    pty.send("stale");
    QTest::qWait(20);
    quint8 buf[10];
    QVERIFY(port.Purge());
    QCOMPARE(port.Read(buf, 10), 0u);
    pty.send("new");
    QTest::qWait(20);
    QCOMPARE(port.Read(buf, 10), 3u);
}

void tst_Link::writeReachesTheOtherSide()
{
    Line line;
    QVERIFY(line.port.isOpen());
    auto &[pty, port] = line;
    const quint8 frame[3] = {0x01, 0x00, 0x07};
    QCOMPARE(port.Write(frame, 3), 3u);
    QByteArray received;
    QTRY_VERIFY((received += pty.receive()).size() >= 3);
    QCOMPARE(received, QByteArray("\x01\x00\x07", 3));
}

void tst_Link::failuresAreResults()
{
    SerialPort port;
    quint8 buf[4] = {};
    QVERIFY(!port.Open("/dev/quillmar-no-such-port"));
    QVERIFY(!port.Configure(300));
    QVERIFY(!port.Purge());
    QCOMPARE(port.Write(buf, 4), 0u);
    QCOMPARE(port.Read(buf, 4), 0u);
    QVERIFY(!port.Close());
}

void tst_Link::pickAdapter_data()
{
    QTest::addColumn<QList<PortCandidate>>("ports");
    QTest::addColumn<QString>("picked");
    const PortCandidate adapter{"ttyACM0", 0x0483, 0x5740};
    QTest::newRow("the adapter") << QList<PortCandidate>{{"ttyS0", {}, {}}, adapter} << "ttyACM0";
    QTest::newRow("other product") << QList<PortCandidate>{{"ttyACM0", 0x0483, 0x5741}} << "";
    QTest::newRow("other vendor") << QList<PortCandidate>{{"ttyUSB0", 0x0403, 0x5740}} << "";
    QTest::newRow("no ids") << QList<PortCandidate>{{"ttyS0", {}, {}}} << "";
    QTest::newRow("nameless port skipped") << QList<PortCandidate>{{"", 0x0483, 0x5740}, {"ttyACM1", 0x0483, 0x5740}}
                                           << "ttyACM1";
    QTest::newRow("first of two adapters") << QList<PortCandidate>{{"ttyACM3", 0x0483, 0x5740}, adapter} << "ttyACM3";
    QTest::newRow("none") << QList<PortCandidate>{} << "";
}

void tst_Link::pickAdapter()
{
    QFETCH(QList<PortCandidate>, ports);
    QFETCH(QString, picked);
    QCOMPARE(PickAdapterPort(ports, AdapterVendorId, AdapterProductId).value_or(QString()), picked);
}

void tst_Link::searchWithoutAdapterKeepsName()
{
    // No real port on this machine has these ids.
    QString name = "kept";
    QVERIFY(!FindAdapterPort(0xFFFE, 0xFFFE, name));
    QCOMPARE(name, QString("kept"));
}

QTEST_GUILESS_MAIN(tst_Link)
#include "tst_link.moc"
