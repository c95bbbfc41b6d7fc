// The station's profile: every field checked on load, a bad one named, and
// what is saved read back as it was.
#include "stationprofile.h"

#include "discovery.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quillmar;

// Checks how a station profile is parsed from JSON, loaded from disk, saved, and matched against
// the adapters present. ParseStationProfile and LoadStationProfile both give a variant that holds
// either the profile or a text with the reason, so a test settles which one it has before taking
// it out. The _data slots fill tables whose rows Qt Test hands one at a time to the slot of the
// same name without the suffix. The tests share no state: files go in a temporary folder made anew
// for each row. The metatype lets a whole StationProfile be a column in roundTrip's table.
Q_DECLARE_METATYPE(StationProfile)

class TestStationProfile : public QObject
{
    Q_OBJECT

private slots:
    // The field column is the text that must follow "profile field " in the message. Some rows
    // give just the quoted name, others run on into the reason where the wording matters too.
    // Apart from the first row, a profile here is well-formed JSON, so it is the content that gets
    // it refused.
    void badFieldNamed_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("field");
        // The object breaks off after the colon. With no field to blame, the empty text sends
        // badFieldNamed to its "not JSON" branch.
        QTest::newRow("not json") << QByteArray("{\"image\": ") << QString();
        QTest::newRow("image missing") << QByteArray(R"({"format": "bin"})") << QStringLiteral("\"image\"");
        QTest::newRow("image a number") << QByteArray(R"({"image": 3})") << QStringLiteral("\"image\"");
        QTest::newRow("unknown key") << QByteArray(R"({"image": "a.bin", "grase": 5})") << QStringLiteral("\"grase\"");
        QTest::newRow("format") << QByteArray(R"({"image": "a.bin", "format": "hex"})") << QStringLiteral("\"format\"");
        QTest::newRow("address") << QByteArray(R"({"image": "a.bin", "address": "0xZZ"})")
                                 << QStringLiteral("\"address\"");
        // 134268928 is 0x800C800, the very address roundTrip saves and loads. It is refused for
        // being a JSON number: an address must be a text.
        QTest::newRow("address a number")
            << QByteArray(R"({"image": "a.bin", "address": 134268928})") << QStringLiteral("\"address\"");
        QTest::newRow("pace") << QByteArray(R"({"image": "a.bin", "pace": "fast"})") << QStringLiteral("\"pace\"");
        QTest::newRow("grace too long") << QByteArray(R"({"image": "a.bin", "grace": 5000})")
                                        << QStringLiteral("\"grace\"");
        // The value 20 is one that roundTrip accepts as a number, so here only the quotes make it
        // wrong.
        QTest::newRow("grace a text") << QByteArray(R"({"image": "a.bin", "grace": "20"})")
                                      << QStringLiteral("\"grace\"");
        QTest::newRow("retries negative")
            << QByteArray(R"({"image": "a.bin", "retries": -1})") << QStringLiteral("\"retries\"");
        QTest::newRow("retries fraction")
            << QByteArray(R"({"image": "a.bin", "retries": 1.5})") << QStringLiteral("\"retries\"");
        // Beyond what the window's box and --retries take: refused, never clamped.
        QTest::newRow("retries beyond the bound")
            << QByteArray(R"({"image": "a.bin", "retries": 500})") << QStringLiteral("\"retries\"");
        // Which of two was meant is a guess: QJsonDocument would keep the last.
        QTest::newRow("key twice") << QByteArray(R"({"image": "a.bin", "grace": 5, "grace": 50})")
                                   << QStringLiteral("\"grace\" is given more than once");
        QTest::newRow("key twice, once escaped")
            << QByteArray(R"({"image": "a.bin", "\u0069mage": "b.bin"})") << QStringLiteral("\"image\" is given");
        // A field inside a slot is named by its path, with slots counted from 0. The second slot
        // holds the repeated label, hence slots[1].label.
        QTest::newRow("slot key twice") << QByteArray(
            R"({"image": "a.bin", "slots": [{"port": "x"}, {"port": "y", "label": "A", "label": "B"}]})")
                                        << QStringLiteral("\"slots[1].label\" is given");
        QTest::newRow("trigger") << QByteArray(R"({"image": "a.bin", "trigger": "button"})")
                                 << QStringLiteral("\"trigger\"");
        // The trigger's value is a good one, as the "stdin, no records" row of roundTrip shows
        // with one slot named. It is refused here because the profile names no slot, and the
        // message blames the trigger.
        QTest::newRow("stdin without a slot")
            << QByteArray(R"({"image": "a.bin", "trigger": "stdin"})") << QStringLiteral("\"trigger\"");
        QTest::newRow("records") << QByteArray(R"({"image": "a.bin", "records": false})")
                                 << QStringLiteral("\"records\"");
        QTest::newRow("slots") << QByteArray(R"({"image": "a.bin", "slots": {}})") << QStringLiteral("\"slots\"");
        // 134269952 is 0x800CC00. The next row gives the same address as a text, which leaves
        // number_format as the field to be named there.
        QTest::newRow("number_at") << QByteArray(R"({"image": "a.bin", "number_at": 134269952})")
                                   << QStringLiteral("\"number_at\"");
        QTest::newRow("number_format") << QByteArray(
            R"({"image": "a.bin", "number_at": "0x800CC00", "number_format": "u16"})")
                                       << QStringLiteral("\"number_format\"");
        QTest::newRow("number_pool without number_at") << QByteArray(R"({"image": "a.bin", "number_pool": "p"})")
                                                       << QStringLiteral("\"number_pool\" goes with number_at");
        // Eight digits, where a full hash has 64. The next row has the right length but a letter
        // that is no hex digit, so length and digits are checked apart from each other.
        QTest::newRow("image_sha256 short of a hash")
            << QByteArray(R"({"image": "a.bin", "image_sha256": "a0edaf01"})") << QStringLiteral("\"image_sha256\"");
        QTest::newRow("image_sha256 not hex")
            << QByteArray(R"({"image": "a.bin", "image_sha256": ")" + QByteArray(64, 'g') + R"("})")
            << QStringLiteral("\"image_sha256\"");
        QTest::newRow("on_result a shell's text")
            << QByteArray(R"({"image": "a.bin", "on_result": "print-label --printer zebra1"})")
            << QStringLiteral("\"on_result\" takes a program and its arguments as a list of texts");
        QTest::newRow("on_result empty") << QByteArray(R"({"image": "a.bin", "on_result": []})")
                                         << QStringLiteral("\"on_result\"");
        QTest::newRow("on_result a number among its words")
            << QByteArray(R"({"image": "a.bin", "on_result": ["print-label", 3]})") << QStringLiteral("\"on_result\"");
        // on_result is given so that the range is what refuses the profile; without it, the
        // refusal would be the one in the next row.
        QTest::newRow("on_result_timeout zero")
            << QByteArray(R"({"image": "a.bin", "on_result": ["print-label"], "on_result_timeout": 0})")
            << QStringLiteral("\"on_result_timeout\" takes seconds from 1 to 3600");
        QTest::newRow("on_result_timeout alone") << QByteArray(R"({"image": "a.bin", "on_result_timeout": 5})")
                                                 << QStringLiteral("\"on_result_timeout\" goes with on_result");
        QTest::newRow("slot not an object")
            << QByteArray(R"({"image": "a.bin", "slots": [{"port": "ttyACM0"}, 7]})") << QStringLiteral("\"slots[1]\"");
        QTest::newRow("slot port") << QByteArray(R"({"image": "a.bin", "slots": [{"port": 1}]})")
                                   << QStringLiteral("\"slots[0].port\"");
        QTest::newRow("slot label empty") << QByteArray(R"({"image": "a.bin", "slots": [{"port": "x", "label": ""}]})")
                                          << QStringLiteral("\"slots[0].label\"");
        QTest::newRow("slot unknown key") << QByteArray(R"({"image": "a.bin", "slots": [{"port": "x", "lable": "A"}]})")
                                          << QStringLiteral("\"slots[0].lable\"");
        // A label alone does not say which adapter the slot stands for: a port or a serial number
        // is needed. The message names the slot as a whole, since no single field of it is wrong.
        QTest::newRow("slot without adapter")
            << QByteArray(R"({"image": "a.bin", "slots": [{"label": "A"}]})") << QStringLiteral("\"slots[0]\"");
        // One adapter named in two slots: the second would never get a board.
        QTest::newRow("a port with and without /dev/") << QByteArray(
            R"({"image": "a.bin", "slots": [{"port": "ttyACM0"}, {"port": "ttyACM1"}, {"port": "/dev/ttyACM0"}]})")
                                                       << QStringLiteral(
                                                              "\"slots[2]\" names the adapter of slots[0] (port "
                                                              "\"ttyACM0\") again: give each slot its own adapter");
        // A different label does not make it another slot: the port alone decides, and the later
        // entry is the one refused.
        QTest::newRow("one name twice")
            << QByteArray(R"({"image": "a.bin", "slots": [{"port": "ttyACM0", "label": "A"}, {"port": "ttyACM0"}]})")
            << QStringLiteral("\"slots[1]\" names the adapter of slots[0] (port \"ttyACM0\") again");
        QTest::newRow("one serial number twice")
            << QByteArray(R"({"image": "a.bin", "slots": [{"serial": "SN-1"}, {"serial": "SN-1", "label": "B"}]})")
            << QStringLiteral("\"slots[1]\" names the adapter of slots[0] (serial \"SN-1\") again");
    }

    void badFieldNamed()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, field);
        const auto parsed = ParseStationProfile(json);
        // This has to come first: QVERIFY leaves the function when it fails, while std::get on a
        // variant holding a profile would throw.
        QVERIFY(std::holds_alternative<QString>(parsed));
        const QString why = std::get<QString>(parsed);
        if (field.isEmpty())
            QVERIFY2(why.startsWith(u"not JSON"), qPrintable(why));
        else
            QVERIFY2(why.contains(QStringLiteral("profile field ") + field), qPrintable(why));
    }

    // Slots that are one adapter only among those present: told as the run
    // starts, naming both.
    void slotsSharingAnAdapter_data()
    {
        // An empty refusal means that the slots do not clash.
        QTest::addColumn<QList<ProfileSlot>>("named");
        QTest::addColumn<QString>("refusal");
        const QString byPath = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0");
        // The link resolves to /dev/ttyACM0, which is also the third slot's port. The slot between
        // them has an adapter of its own, so the clash must be found between entries that are not
        // neighbours. The message quotes each port as the profile wrote it, then the device they
        // share.
        QTest::newRow("a by-path link and its tty")
            << QList<ProfileSlot>{{byPath, {}, {}},
                                  {QStringLiteral("ttyACM1"), {}, {}},
                                  {QStringLiteral("ttyACM0"), {}, QStringLiteral("B")}}
            << QStringLiteral(
                   "the profile's slots[0] (port \"%1\") and slots[2] (port \"ttyACM0\") are one adapter, "
                   "/dev/ttyACM0: give each slot its own adapter")
                   .arg(byPath);
        // The two slots have no text in common. They meet only through the list of present
        // adapters, where SN-B belongs to /dev/ttyACM1.
        QTest::newRow("a port and the serial number of its adapter")
            << QList<ProfileSlot>{{QStringLiteral("/dev/ttyACM1"), {}, {}}, {{}, QStringLiteral("SN-B"), {}}}
            << QStringLiteral(
                   "the profile's slots[0] (port \"/dev/ttyACM1\") and slots[1] (serial \"SN-B\") are one "
                   "adapter, /dev/ttyACM1: give each slot its own adapter");
        QTest::newRow("each its own") << QList<ProfileSlot>{{byPath, {}, {}}, {{}, QStringLiteral("SN-B"), {}}}
                                      << QString();
        // An adapter not there yet may be any: nothing to tell.
        QTest::newRow("two slots not present") << QList<ProfileSlot>{{QStringLiteral("ttyACM7"), {}, {}},
                                                                     {{}, QStringLiteral("SN-Z"), {}},
                                                                     {QStringLiteral("ttyACM8"), {}, {}}}
                                               << QString();
    }

    void slotsSharingAnAdapter()
    {
        QFETCH(QList<ProfileSlot>, named);
        QFETCH(QString, refusal);
        const QList<AdapterPort> present{
            {QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"), {}, QStringLiteral("SN-A"), {}},
            {QStringLiteral("ttyACM1"), QStringLiteral("/dev/ttyACM1"), {}, QStringLiteral("SN-B"), {}}};
        // Stands in for looking up device links, so that the test needs no real adapters. A
        // by-path link leads to /dev/ttyACM0, and a bare name gets /dev/ put before it.
        const auto resolve = [](const QString &port) {
            if (port.startsWith(u"/dev/serial/by-path/"))
                return QStringLiteral("/dev/ttyACM0");
            const QString device = port.startsWith(u'/') ? port : QStringLiteral("/dev/") + port;
            // An empty text means not present. Both ttyACM7 and ttyACM8 come out empty, and two
            // empty results must not be taken for one shared adapter.
            return device == u"/dev/ttyACM0" || device == u"/dev/ttyACM1" ? device : QString();
        };
        QCOMPARE(SlotsSharingAnAdapter(named, present, resolve), refusal);
    }

    // Equal keys in different objects are no repetition.
    void sameKeyInTwoSlots()
    {
        const auto parsed =
            ParseStationProfile(R"({"image": "a.bin", "slots": [{"port": "x", "label": "A"}, {"port": "y"}]})");
        // std::get would throw on the alternative not held, so get_if is asked first: the message
        // can then be built even when the check passes.
        QVERIFY2(std::holds_alternative<StationProfile>(parsed),
                 qPrintable(std::get_if<QString>(&parsed) ? std::get<QString>(parsed) : QString()));
        QCOMPARE(std::get<StationProfile>(parsed).stationSlots.size(), 2);
    }

    // Only a regular file of at most 1 MiB is read, and never waited on: a
    // FIFO with no writer would block the open, /dev/zero fill the memory.
    void notARegularFile_data()
    {
        // The kind is also the file's name in the temporary folder, unless it starts with a slash
        // and is used as a path outright.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        QTest::newRow("fifo") << QStringLiteral("fifo") << QStringLiteral("a FIFO, not a regular file");
        QTest::newRow("/dev/zero") << QStringLiteral("/dev/zero")
                                   << QStringLiteral("a character device, not a regular file");
        QTest::newRow("directory") << QStringLiteral("dir") << QStringLiteral("a directory, not a regular file");
        QTest::newRow("over 1 MiB") << QStringLiteral("big")
                                    << QStringLiteral("larger than a profile's 1048576 bytes (1 MiB)");
        // None of the branches in the test creates this file, so the reason is the system's own
        // text for a failed open.
        QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("No such file or directory");
    }

    void notARegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString path = kind.startsWith(u'/') ? kind : dir.filePath(kind);
        if (kind == u"fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == u"dir") {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == u"big") {
            // Valid JSON but for its size: the size alone refuses it.
            QFile big(path);
            QVERIFY(big.open(QIODevice::WriteOnly));
            big.write(R"({"image": "a.bin"})");
            // 1 << 20 is 1048576 bytes, the whole limit, and the 18 bytes of JSON before it take
            // the file over. Spaces after the object keep it valid.
            big.write(QByteArray(1 << 20, ' '));
            // Writes out what QFile still buffers, so that the file has its full size when it is
            // loaded.
            big.close();
        }
        const auto loaded = LoadStationProfile(path);
        QVERIFY(std::holds_alternative<QString>(loaded));
        // Both texts go into one arg call, so a percent sign in the path is not taken for a place
        // marker.
        QCOMPARE(std::get<QString>(loaded), QStringLiteral("cannot read profile %1: %2").arg(path, why));
    }

    void leftOutTakesDefaults()
    {
        const auto parsed = ParseStationProfile(R"({"image": "fw.hex"})");
        QVERIFY(std::holds_alternative<StationProfile>(parsed));
        StationProfile expected;
        // Only the image is set, so every other field compared must have the struct's own default.
        // That includes the format, whatever the name's .hex ending suggests.
        expected.image = QStringLiteral("fw.hex");
        QCOMPARE(std::get<StationProfile>(parsed), expected);
    }

    void roundTrip_data()
    {
        QTest::addColumn<StationProfile>("profile");
        StationProfile imageOnly;
        imageOnly.image = QStringLiteral("/srv/fw.bin");
        QTest::newRow("image only") << imageOnly;
        StationProfile full;
        full.image = QStringLiteral("images/fw 2.srec");
        full.format = ImageFormat::SRecord;
        full.address = 0x0800C800;
        full.pace = Pace::Reply;
        full.grace = 20;
        full.pollMs = 20;
        full.retries = 2;
        full.trigger = ProfileTrigger::Boot;
        full.records = QStringLiteral("postgresql://line3@db/quillmar");
        full.numberAt = 0x0800CC00;
        full.numberFormat = ParseNumberFormat(QStringLiteral("ascii:8"));
        full.numberPool = QStringLiteral("line 3");
        full.language = Language::Russian;
        // 8 digits and 56 more make the 64 that the parser asks for.
        full.imageSha256 = QStringLiteral("a0edaf01") + QString(56, u'7');
        // The last argument holds spaces and a semicolon and must come back as one word, neither
        // split nor altered. Nothing is run here.
        full.onResult = {QStringLiteral("/usr/local/bin/print-label"), QStringLiteral("--printer"),
                         QStringLiteral("zebra 1; rm -rf /")};
        full.onResultTimeout = 30;
        // One slot goes by port and the other by serial number, the two ways to name an adapter.
        // The label in Cyrillic shows that text beyond ASCII survives the file.
        full.stationSlots = {
            {QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"), QString(), QStringLiteral("Слот A")},
            {QString(), QStringLiteral("ZR0002"), QString()}};
        QTest::newRow("every field") << full;
        StationProfile scanned;
        scanned.image = QStringLiteral("fw.bin");
        scanned.trigger = ProfileTrigger::Stdin;
        scanned.records = QString();
        // The stdin trigger needs a slot: without this one the saved profile would be refused on
        // loading.
        scanned.stationSlots = {{QStringLiteral("ttyACM0"), QString(), QStringLiteral("Scanner bench")}};
        QTest::newRow("stdin, no records") << scanned;
        StationProfile elf;
        elf.image = QStringLiteral("build/fw.elf");
        elf.format = ImageFormat::Elf;
        QTest::newRow("ELF image") << elf;
    }

    void roundTrip()
    {
        // Goes through a real file, so the writer and the reader must agree on key names and value
        // forms. A field that one of them forgot would come back as its default and fail the
        // comparison in the "every field" row.
        QFETCH(StationProfile, profile);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("station.json"));
        QString error;
        QVERIFY2(SaveStationProfile(profile, path, &error), qPrintable(error));
        const auto loaded = LoadStationProfile(path);
        QVERIFY2(std::holds_alternative<StationProfile>(loaded),
                 qPrintable(std::get_if<QString>(&loaded) ? std::get<QString>(loaded) : QString()));
        QCOMPARE(std::get<StationProfile>(loaded), profile);
    }

    // A relative name is taken from the folder that holds the profile, not from the working
    // directory of the process; an absolute one is left as it is.
    void relativePathsFromTheProfilesFolder()
    {
        QCOMPARE(ProfilePath(QStringLiteral("/etc/line3/station.json"), QStringLiteral("fw.bin")),
                 QStringLiteral("/etc/line3/fw.bin"));
        QCOMPARE(ProfilePath(QStringLiteral("/etc/line3/station.json"), QStringLiteral("/srv/fw.bin")),
                 QStringLiteral("/srv/fw.bin"));
    }
};

// Runs without a GUI application, so no display is needed. The moc output is included after it
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestStationProfile)
#include "tst_stationprofile.moc"
