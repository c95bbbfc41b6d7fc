#include "crc16.h"
#include "discovery.h"
#include "messages.h"
#include "recordwriter.h"
#include "serialport.h"
#include "startaddress.h"
#include "unit1.h"
#include "unit2.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include <sys/stat.h>

using namespace quillmar;

using namespace Qt::StringLiterals;

namespace {

constexpr int kUpdateTimeout = 60000;   // ms, a whole update at the device's pace
constexpr int kCloseTimeout = 3000;     // ms, from closing the window to the worker's end
constexpr int kOperatorTimeout = 20000; // ms, for a dialog to come up or typing to land

template <typename T>
T *Control(const TForm1 &form, const QString &name)
{
    return form.findChild<T *>(name, Qt::FindDirectChildrenOnly);
}

QStringList LogLines(const TForm1 &form)
{
    QStringList lines = Control<QPlainTextEdit>(form, u"Memo1"_s)->toPlainText().split(u'\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Has Open load these bytes from a file in dir.
void LoadImage(TForm1 &form, const QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath(u"image.bin"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    form.setImageChooser([path] { return path; });
    Control<QPushButton>(form, u"Button3"_s)->click();
}

// Hands the next modal dialog of type T to handle, which must close it, so
// that the handler that showed it returns.
template <typename T>
class ModalWatcher
{
public:
    explicit ModalWatcher(std::function<void(T *)> handle)
    {
        m_timer.setInterval(10);
        // Handles the dialog again as long as it stays up: a file dialog that
        // is still reading its folder may turn down the first accept, and a
        // dialog left open would hang the test.
        QObject::connect(&m_timer, &QTimer::timeout, [handle] {
            if (auto *dialog = qobject_cast<T *>(QApplication::activeModalWidget()))
                handle(dialog);
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

// Real input through the X server, as the operator's mouse and keyboard give it.
bool Xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(u"xdotool"_s, arguments);
    return process.waitForFinished(kOperatorTimeout) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

bool ClickAt(const QWidget *widget)
{
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return Xdotool({u"mousemove"_s, u"--sync"_s, QString::number(at.x()), QString::number(at.y()), u"click"_s, u"1"_s});
}

// What else the application has on screen besides window, by class.
QString StrayTopLevels(const QWidget &window)
{
    QStringList names;
    for (const QWidget *widget : QApplication::topLevelWidgets())
        if (widget != &window && widget->isVisible())
            names << QString::fromLatin1(widget->metaObject()->className());
    return names.join(u", "_s);
}

// Updates run only inside a umockdev testbed, so that no test can ever reach
// an adapter really plugged into the machine.
bool UnderTestbed()
{
    return !qEnvironmentVariableIsEmpty("UMOCKDEV_DIR");
}

bool AdapterPresent()
{
    QString name;
    return FindAdapterPort(kAdapterVendorId, kAdapterProductId, name);
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void startState();
    void controls_data();
    void controls();
    void accessibleNames_data();
    void accessibleNames();
    void loadLogsCountAndCrc_data();
    void loadLogsCountAndCrc();
    void openStream_data();
    void openStream();
    void openDialogCancelled();
    void openDialogStartsInLastFolder();
    void cancelAfterLoadEmptiesImage();
    void refusedAddress_data();
    void refusedAddress();
    void lineBreakRule_data();
    void lineBreakRule();
    void newLineScrolledIntoView();
    void workerCallsRunOnWindowThreadInOrder();
    void workerCallsAfterCloseDoNothing();
    void updateWithoutAdapter_data();
    void updateWithoutAdapter();
    void updateThroughAdapter();
    void closeDuringUpdate();
    void openByTypingThenUpdate();
};

void TestWindow::startState()
{
    TForm1 form;
    QCOMPARE(form.windowTitle(), u"Quillmar"_s);
    QCOMPARE(Control<QLineEdit>(form, u"Edit1"_s)->text(), u"0x800C800"_s);
    QVERIFY(Control<QPlainTextEdit>(form, u"Memo1"_s)->toPlainText().isEmpty());
    const auto *bar = Control<QProgressBar>(form, u"ProgressBar1"_s);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);

    QCOMPARE(form.size(), QSize(186, 307));
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(!(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);

    // Tab visits the controls that take focus in this order, then wraps.
    QWidget *first = Control<QWidget>(form, u"Memo1"_s);
    QStringList order;
    QWidget *w = first;
    do {
        if (w->focusPolicy() & Qt::TabFocus && w->parentWidget() == &form)
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != first);
    QCOMPARE(order, QStringList({u"Memo1"_s, u"Button3"_s, u"Button6"_s, u"Edit1"_s}));
}

void TestWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");

    QTest::newRow("Label3") << u"Label3"_s << QRect(16, 11, 41, 13) << u"Address:"_s;
    QTest::newRow("Edit1") << u"Edit1"_s << QRect(64, 8, 113, 21) << QString();
    QTest::newRow("Button3") << u"Button3"_s << QRect(8, 40, 75, 25) << u"Open"_s;
    QTest::newRow("Button6") << u"Button6"_s << QRect(104, 40, 75, 25) << u"Update"_s;
    QTest::newRow("Memo1") << u"Memo1"_s << QRect(0, 72, 185, 209) << QString();
    QTest::newRow("ProgressBar1") << u"ProgressBar1"_s << QRect(0, 288, 185, 16) << QString();
}

// Each control sits where it was drawn, and its text is not cut: the label
// may grow to its text but not into the edit box.
void TestWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, text);

    TForm1 form;
    const QWidget *widget = Control<QWidget>(form, name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(widget->pos(), place.topLeft());
    if (text.isEmpty())
        return;

    const QFontMetrics metrics(widget->font());
    if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        QCOMPARE(label->text(), text);
        const QSize needed = metrics.size(Qt::TextSingleLine, text);
        QVERIFY(label->contentsRect().width() >= needed.width());
        QVERIFY(label->contentsRect().height() >= needed.height());
        QVERIFY(label->geometry().right() < Control<QWidget>(form, u"Edit1"_s)->x());
    } else {
        const auto *button = qobject_cast<const QPushButton *>(widget);
        QVERIFY(button);
        QCOMPARE(widget->size(), place.size());
        QCOMPARE(button->text(), text);
        const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        QVERIFY(metrics.horizontalAdvance(text) + 2 * margin <= button->width());
        QVERIFY(metrics.height() <= button->height());
    }
}

void TestWindow::accessibleNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("spoken");

    QTest::newRow("Edit1") << u"Edit1"_s << int(QAccessible::EditableText) << u"Address:"_s;
    QTest::newRow("Memo1") << u"Memo1"_s << int(QAccessible::EditableText) << u"Log"_s;
    QTest::newRow("ProgressBar1") << u"ProgressBar1"_s << int(QAccessible::ProgressBar) << u"Progress"_s;
    QTest::newRow("Button3") << u"Button3"_s << int(QAccessible::Button) << u"Open"_s;
    QTest::newRow("Button6") << u"Button6"_s << int(QAccessible::Button) << u"Update"_s;
}

// What a screen reader announces for each control.
void TestWindow::accessibleNames()
{
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, spoken);

    TForm1 form;
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(Control<QWidget>(form, name));
    QVERIFY(accessible);
    QCOMPARE(int(accessible->role()), role);
    QCOMPARE(accessible->text(QAccessible::Name), spoken);
}

void TestWindow::loadLogsCountAndCrc_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("check string") << "123456789"_ba << QStringList({u"Кол-во байт = 9"_s, u"CRC = 0x4B37"_s});
    QTest::newRow("small") << "abc"_ba << QStringList({u"Кол-во байт = 3"_s, u"CRC = 0x5749"_s});
    QTest::newRow("empty") << QByteArray() << QStringList({u"Кол-во байт = 0"_s, u"CRC = 0xFFFF"_s});

    // A record text is kept as its own bytes (the count and CRC are the
    // text's), with one line more that names what it is.
    const auto textLines = [](const QByteArray &text, const QString &format) {
        const quint16 crc = Crc16(reinterpret_cast<const quint8 *>(text.constData()), quint32(text.size()));
        return QStringList{
            u"Кол-во байт = %1"_s.arg(text.size()),
            u"CRC = 0x"_s + QString::number(crc, 16).rightJustified(4, u'0').toUpper(),
            u"Внимание: файл является текстом %1, в контроллер будут записаны его байты как есть"_s.arg(format)};
    };
    const QByteArray hex = recordwriter::Ihex(0, 0xC800, "123456789") + '\n' + recordwriter::IhexEnd() + '\n';
    const QByteArray srec =
        recordwriter::Srec(1, 0xC800, 2, "123456789") + '\n' + recordwriter::Srec(9, 0, 2, {}) + '\n';
    QTest::newRow("intel hex") << hex << textLines(hex, u"Intel HEX"_s);
    QTest::newRow("s-records") << srec << textLines(srec, u"S-record"_s);
    const QByteArray padded = "\xEF\xBB\xBF\t\n"_ba + hex + "\x1A"_ba;
    QTest::newRow("intel hex with byte-order mark and 0x1A") << padded << textLines(padded, u"Intel HEX"_s);
    const QByteArray elf =
        "\x7f"
        "ELF\x01\x01\x01"_ba
        + QByteArray(57, '\0');
    QStringList elfLines = textLines(elf, {});
    elfLines.back() = u"Внимание: файл является образом ELF, в контроллер будут записаны его байты как есть"_s;
    QTest::newRow("elf") << elf << elfLines;
}

void TestWindow::loadLogsCountAndCrc()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);

    QTemporaryDir dir;
    TForm1 form;
    LoadImage(form, dir, bytes);
    QCOMPARE(LogLines(form), lines);
}

void TestWindow::openStream_data()
{
    QTest::addColumn<QString>("path"); // empty: a FIFO nobody writes to
    QTest::addColumn<QStringList>("lines");

    const QStringList empty{u"Кол-во байт = 0"_s, u"CRC = 0xFFFF"_s};
    QTest::newRow("FIFO without writer") << QString() << empty;
    QTest::newRow("endless stream") << u"/dev/zero"_s
                                    << QStringList{u"Файл слишком большой: более 2097152 байт (не более 2097152)"_s}
                                           + empty;
}

// Open returns to the window whatever the operator picks.
void TestWindow::openStream()
{
    QFETCH(QString, path);
    QFETCH(QStringList, lines);

    QTemporaryDir dir;
    if (path.isEmpty()) {
        path = dir.filePath(u"fifo"_s);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    TForm1 form;
    form.setImageChooser([path] { return path; });
    Control<QPushButton>(form, u"Button3"_s)->click();
    QCOMPARE(LogLines(form), lines);
}

// The operator's own dialog: cancelling it logs nothing.
void TestWindow::openDialogCancelled()
{
    TForm1 form;
    form.show();
    QStringList filters;
    QString selected;
    QString suffix;
    ModalWatcher<QFileDialog> watcher([&](QFileDialog *dialog) {
        filters = dialog->nameFilters();
        selected = dialog->selectedNameFilter();
        suffix = dialog->defaultSuffix();
        dialog->reject();
    });
    Control<QPushButton>(form, u"Button3"_s)->click();

    QCOMPARE(filters, QStringList({u"Bin (*.bin)"_s, u"Intel Hex Files (*.hex)"_s, u"Все (*)"_s}));
    QCOMPARE(selected, filters.value(0));
    QCOMPARE(suffix, u"hex"_s);
    QVERIFY(LogLines(form).isEmpty());
}

// Each Open has a dialog of its own, yet it starts where the last one left.
void TestWindow::openDialogStartsInLastFolder()
{
    QTemporaryDir dir;
    TForm1 form;
    form.show();
    {
        // The operator goes to a folder and leaves. (Accepting a file here
        // would race the dialog's folder model, which may turn the choice
        // down while it is still loading.)
        ModalWatcher<QFileDialog> watcher([&](QFileDialog *dialog) {
            dialog->setDirectory(dir.path());
            dialog->reject();
        });
        Control<QPushButton>(form, u"Button3"_s)->click();
    }
    QVERIFY(LogLines(form).isEmpty());

    QString startedIn;
    ModalWatcher<QFileDialog> watcher([&](QFileDialog *dialog) {
        startedIn = dialog->directory().absolutePath();
        dialog->reject();
    });
    Control<QPushButton>(form, u"Button3"_s)->click();
    QCOMPARE(startedIn, QDir(dir.path()).absolutePath());
}

void TestWindow::cancelAfterLoadEmptiesImage()
{
    QTemporaryDir dir;
    TForm1 form;
    LoadImage(form, dir, "123456789"_ba);
    const QStringList loaded = LogLines(form);

    form.setImageChooser([] { return QString(); });
    Control<QPushButton>(form, u"Button3"_s)->click();
    Control<QPushButton>(form, u"Button6"_s)->click();

    QVERIFY(!form.findChild<loader *>());
    QVERIFY(Control<QPushButton>(form, u"Button6"_s)->isEnabled());
    QCOMPARE(LogLines(form), loaded);
}

void TestWindow::refusedAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QString>("message");

    const auto notANumber = [](const QString &text) { return u"'%1' is not a valid integer value."_s.arg(text); };
    for (const QString &text : {u"800C800"_s, u"-0x10"_s, u"0x10 "_s, u"3000000000"_s, u"0x100000000"_s, QString(),
                                u"<h1>x</h1>"_s, u"a<br>b"_s})
        QTest::newRow(qPrintable(u"'%1'"_s.arg(text))) << text << 3 << notANumber(text);

    // The bank addresses would wrap round to the bottom of the address space.
    const auto pastTop = [](quint32 address, int size) { return WithFullStop(AddressRangeRefusal(address, size)); };
    QTest::newRow("-4096, 30000 bytes") << u"-4096"_s << 30000 << pastTop(0xFFFFF000, 30000);
    QTest::newRow("0xFFFFF000, one byte past") << u"0xFFFFF000"_s << 4097 << pastTop(0xFFFFF000, 4097);
    QTest::newRow("0xFFFFFFFF, two bytes") << u"0xFFFFFFFF"_s << 2 << pastTop(0xFFFFFFFF, 2);
    // Its last byte is the top one, but the empty bank that follows a whole
    // bank would be announced at 2^32, which wraps to 0.
    QTest::newRow("0xFFFFB000, one whole bank")
        << u"0xFFFFB000"_s << 20480
        << u"An image of 20480 bytes at 0xFFFFB000 ends on a bank boundary at the end of the 32-bit address space: "
           "the empty bank that follows it would lie at 0x100000000."_s;
}

// The standard error box, its message shown as plain text; no worker starts
// and nothing is logged.
void TestWindow::refusedAddress()
{
    QFETCH(QString, text);
    QFETCH(int, imageSize);
    QFETCH(QString, message);

    QTemporaryDir dir;
    TForm1 form;
    form.show();
    LoadImage(form, dir, QByteArray(imageSize, 'a'));
    const QStringList loaded = LogLines(form);
    Control<QLineEdit>(form, u"Edit1"_s)->setText(text);

    QString caption;
    QString shown;
    int shownHeight = -1;
    int plainHeight = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget *owner = nullptr;
    ModalWatcher<QMessageBox> watcher([&](QMessageBox *box) {
        caption = box->windowTitle();
        shown = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        owner = box->parentWidget();
        // The same text in a label that never reads markup takes the same room.
        if (const auto *label = box->findChild<QLabel *>(u"qt_msgbox_label"_s)) {
            QLabel plain;
            plain.setFont(label->font());
            plain.setWordWrap(label->wordWrap());
            plain.setTextFormat(Qt::PlainText);
            plain.setText(label->text());
            shownHeight = label->heightForWidth(label->width());
            plainHeight = plain.heightForWidth(label->width());
        }
        box->done(QMessageBox::Ok);
    });
    Control<QPushButton>(form, u"Button6"_s)->click();

    QCOMPARE(shown, message);
    QCOMPARE(shownHeight, plainHeight);
    QCOMPARE(caption, u"Quillmar"_s);
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(owner, static_cast<QWidget *>(&form));

    QVERIFY(!form.findChild<loader *>());
    QVERIFY(Control<QPushButton>(form, u"Button6"_s)->isEnabled());
    QCOMPARE(LogLines(form), loaded);
}

void TestWindow::lineBreakRule_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty box") << QString() << u"one\ntwo\n"_s;
    QTest::newRow("typed, no line break") << u"note"_s << u"note\none\ntwo"_s;
    QTest::newRow("typed, line break") << u"note\n"_s << u"note\none\ntwo\n"_s;
}

void TestWindow::lineBreakRule()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);

    TForm1 form;
    form.show();
    auto *memo = Control<QPlainTextEdit>(form, u"Memo1"_s);
    memo->setFocus();
    const QStringList typedLines = typed.split(u'\n');
    for (qsizetype i = 0; i < typedLines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(memo, Qt::Key_Return);
        QTest::keyClicks(memo, typedLines[i]);
    }
    QCOMPARE(memo->toPlainText(), typed);
    // The operator leaves the caret somewhere in the middle.
    memo->moveCursor(QTextCursor::Start);

    form.LogLine({.text = u"one"_s});
    form.LogLine({.text = u"two"_s});

    QCOMPARE(memo->toPlainText(), expected);
    QVERIFY(memo->textCursor().atEnd());
}

void TestWindow::newLineScrolledIntoView()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *memo = Control<QPlainTextEdit>(form, u"Memo1"_s);
    for (int i = 0; i < 40; ++i)
        form.LogLine({.text = u"line %1"_s.arg(i)});
    QScrollBar *scroll = memo->verticalScrollBar();
    QTRY_VERIFY(scroll->maximum() > 0);
    scroll->setValue(0);

    form.LogLine({.text = u"last"_s});

    QTRY_COMPARE(scroll->value(), scroll->maximum());
}

// The worker's calls run on the window thread, in the order made, each one
// done before the worker goes on.
void TestWindow::workerCallsRunOnWindowThreadInOrder()
{
    TForm1 form;
    auto *memo = Control<QPlainTextEdit>(form, u"Memo1"_s);
    auto *bar = Control<QProgressBar>(form, u"ProgressBar1"_s);

    QSet<QThread *> ranOn;
    std::atomic<int> changes = 0;
    connect(
        memo, &QPlainTextEdit::textChanged, &form,
        [&] {
            ranOn << QThread::currentThread();
            ++changes;
        },
        Qt::DirectConnection);
    connect(
        bar, &QProgressBar::valueChanged, &form, [&] { ranOn << QThread::currentThread(); }, Qt::DirectConnection);

    constexpr int kLines = 20;
    std::atomic<bool> done = false;
    std::atomic<bool> ranAhead = false;
    std::thread worker([&] {
        for (int i = 0; i < kLines; ++i) {
            form.LogLine({.text = u"line %1"_s.arg(i)});
            if (changes.load() == 0)
                ranAhead = true;
            changes = 0;
        }
        form.setMaximum(1000);
        form.advance(600);
        form.advance(600);
        done = true;
    });
    QTRY_VERIFY(done.load());
    worker.join();

    QStringList expected;
    for (int i = 0; i < kLines; ++i)
        expected << u"line %1"_s.arg(i);
    QCOMPARE(LogLines(form), expected);
    QVERIFY(!ranAhead.load());
    QCOMPARE(ranOn, QSet<QThread *>({form.thread()}));
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(bar->value(), 1000);
}

void TestWindow::workerCallsAfterCloseDoNothing()
{
    TForm1 form;
    form.show();
    form.close();

    std::atomic<bool> done = false;
    std::thread worker([&] {
        form.LogLine({.text = u"late"_s});
        form.setPosition(50);
        done = true;
    });
    QTRY_VERIFY(done.load());
    worker.join();

    QVERIFY(LogLines(form).isEmpty());
    QCOMPARE(Control<QProgressBar>(form, u"ProgressBar1"_s)->value(), 0);
}

void TestWindow::updateWithoutAdapter_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("imageSize");

    QTest::newRow("default address") << u"0x800C800"_s << 3;
    QTest::newRow("image ends at the top of the address space") << u"0xFFFFF000"_s << 4096;
    QTest::newRow("last byte of the address space") << u"-1"_s << 1;
}

void TestWindow::updateWithoutAdapter()
{
    if (!UnderTestbed() || AdapterPresent())
        QSKIP("needs an empty testbed: run under umockdev-run");
    QFETCH(QString, address);
    QFETCH(int, imageSize);

    QTemporaryDir dir;
    TForm1 form;
    form.show();
    LoadImage(form, dir, QByteArray(imageSize, 'a'));
    Control<QLineEdit>(form, u"Edit1"_s)->setText(address);
    const QStringList loaded = LogLines(form);
    auto *open = Control<QPushButton>(form, u"Button3"_s);
    auto *update = Control<QPushButton>(form, u"Button6"_s);

    update->click();
    QVERIFY(!open->isEnabled());
    QVERIFY(!update->isEnabled());

    QTRY_VERIFY(update->isEnabled());
    QVERIFY(open->isEnabled());
    QCOMPARE(LogLines(form), loaded + QStringList({u"Zerlo не подключен"_s}));
    // The worker deletes itself once its thread is done.
    QTRY_VERIFY(!form.findChild<loader *>());
}

// Run inside a testbed with the simulated adapter (UMOCKDEV_DIR set).
void TestWindow::updateThroughAdapter()
{
    if (!UnderTestbed() || !AdapterPresent())
        QSKIP("needs the simulated adapter: run under quillmar-sim");

    QTemporaryDir dir;
    TForm1 form;
    form.show();
    LoadImage(form, dir, QByteArray(100, '\x5A'));
    const qsizetype loaded = LogLines(form).size();

    Control<QPushButton>(form, u"Button6"_s)->click();
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).last() == u"Порт закрыт"_s, kUpdateTimeout);

    const QStringList lines = LogLines(form).mid(loaded);
    QVERIFY2(lines.value(0).startsWith(u"Порт "_s) && lines.value(0).endsWith(u" открыт"_s),
             qPrintable(lines.value(0)));
    QCOMPARE(lines.mid(1),
             QStringList({u"Перешли в бут"_s, u"Передача параметров: Ок"_s, u"Память очищена"_s, u"Идет запись"_s,
                          u"Сектор 1  Адрес 0x800C800"_s, u"CRC сошлось"_s, u"контроллер прошит"_s, u"Порт закрыт"_s}));
    const auto *bar = Control<QProgressBar>(form, u"ProgressBar1"_s);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), bar->maximum());
    QTRY_VERIFY(Control<QPushButton>(form, u"Button6"_s)->isEnabled());
}

// Closing mid-update calls the worker off: it ends promptly, frees the port
// and writes nothing more to the window.
void TestWindow::closeDuringUpdate()
{
    if (!UnderTestbed() || !AdapterPresent())
        QSKIP("needs the simulated adapter: run under quillmar-sim");

    QTemporaryDir dir;
    TForm1 form;
    form.show();
    // Three banks: far longer to send than closing may take.
    LoadImage(form, dir, QByteArray(45000, '\x5A'));
    const qsizetype loaded = LogLines(form).size();

    Control<QPushButton>(form, u"Button6"_s)->click();
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(u"Идет запись"_s), kUpdateTimeout);
    QPointer<loader> worker = form.findChild<loader *>();
    QVERIFY(worker);

    const QString atClose = Control<QPlainTextEdit>(form, u"Memo1"_s)->toPlainText();
    form.close();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull() || worker->isFinished(), kCloseTimeout);

    QCOMPARE(Control<QPlainTextEdit>(form, u"Memo1"_s)->toPlainText(), atClose);
    QVERIFY(!QApplication::activeModalWidget());
    // "Порт <name> открыт": the port is free again.
    const QString portName = LogLines(form).value(loaded).section(u' ', 1, 1);
    SerialPort port;
    QVERIFY2(port.Open(portName), qPrintable(portName));
}

// On a real desktop: the operator types the image's path into the Open dialog
// and presses Enter. Nothing of the dialog may stay on screen, and the very
// next click on Update must start the update.
void TestWindow::openByTypingThenUpdate()
{
    if (QGuiApplication::platformName() != u"xcb"_s || QStandardPaths::findExecutable(u"xdotool"_s).isEmpty())
        QSKIP("needs an X server, a window manager and xdotool: run under tests/desktop.sh");
    QString portName;
    if (!UnderTestbed() || !FindAdapterPort(kAdapterVendorId, kAdapterProductId, portName))
        QSKIP("needs the simulated adapter: run under quillmar-sim");

    QTemporaryDir dir;
    const QString path = dir.filePath(u"image.bin"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(100, '\x5A')), 100);
    file.close();

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const auto *open = Control<QPushButton>(form, u"Button3"_s);
    const auto *update = Control<QPushButton>(form, u"Button6"_s);

    // Set on the window thread once the dialog is up with its name field
    // taking the keys; the dialog's own loop runs this timer.
    std::atomic<bool> dialogReady = false;
    QTimer watch;
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, [&] {
        const auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog && dialog->isActiveWindow() && qobject_cast<QLineEdit *>(QApplication::focusWidget()))
            dialogReady = true;
    });
    watch.start();

    // The operator works from a thread of its own: Open does not return
    // until the dialog is done.
    std::atomic<bool> typed = false;
    std::thread operatorHands([&] {
        if (!ClickAt(open))
            return;
        QDeadlineTimer deadline(kOperatorTimeout);
        while (!dialogReady && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        typed = dialogReady && Xdotool({u"type"_s, u"--delay"_s, u"20"_s, path}) && Xdotool({u"key"_s, u"Return"_s});
        // A dialog left open would keep the test in its loop for good.
        if (!typed)
            Xdotool({u"key"_s, u"Escape"_s});
    });
    const auto joinOperator = qScopeGuard([&] { operatorHands.join(); });
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(u"Кол-во байт = 100"_s), kOperatorTimeout);
    QTRY_VERIFY(typed.load());
    watch.stop();
    QVERIFY2(StrayTopLevels(form).isEmpty(), qPrintable(StrayTopLevels(form)));

    QVERIFY(ClickAt(update));
    const QString portLine = u"Порт %1 открыт"_s.arg(portName);
    QTRY_VERIFY2_WITH_TIMEOUT(LogLines(form).contains(portLine), qPrintable(LogLines(form).join(u'|')),
                              kOperatorTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).last() == u"Порт закрыт"_s, kUpdateTimeout);
    QVERIFY(LogLines(form).contains(u"контроллер прошит"_s));
    QVERIFY2(StrayTopLevels(form).isEmpty(), qPrintable(StrayTopLevels(form)));
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
