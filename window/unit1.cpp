#include "unit1.h"

#include "imageformat.h"
#include "loglines.h"
#include "messages.h"
#include "startaddress.h"
#include "unit2.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTextCursor>
#include <QThread>

#include <chrono>

namespace quillmar {

namespace {

// How often a closing window looks at the worker's calls while it waits.
constexpr std::chrono::milliseconds kAnswerPeriod{5};

// The layout was drawn for MS Sans Serif 8; without it the platform's own
// sans-serif stands in at the same size.
QFont WindowFont()
{
    // Asking for the one family, rather than listing them all, keeps the font
    // database from loading every installed font at start-up.
    const QFont design(QStringLiteral("MS Sans Serif"), 8);
    if (QFontInfo(design).exactMatch())
        return design;
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(8);
    return font;
}

} // namespace

void ShowErrorBox(const QString &message, QWidget *owner)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), message, QMessageBox::Ok, owner);
    // The message may quote what the operator typed, markup included.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

TForm1::TForm1(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::CustomizeWindowHint),
      Label3(new QLabel(QStringLiteral("Address:"), this)), Edit1(new QLineEdit(this)),
      Button3(new QPushButton(QStringLiteral("Open"), this)), Button6(new QPushButton(QStringLiteral("Update"), this)),
      Memo1(new QPlainTextEdit(this)), ProgressBar1(new QProgressBar(this))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(ApplicationTitle());
    setFont(WindowFont());
    setFixedSize(186, 307);
    move(301, 130);

    Label3->setObjectName(QStringLiteral("Label3"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Button3->setObjectName(QStringLiteral("Button3"));
    Button6->setObjectName(QStringLiteral("Button6"));
    Memo1->setObjectName(QStringLiteral("Memo1"));
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));

    Label3->setGeometry(16, 11, 41, 13);
    // The label sizes itself to its text, so a stand-in font wider than the
    // design one does not cut it.
    Label3->resize(Label3->sizeHint().expandedTo(Label3->size()));
    Edit1->setGeometry(64, 8, 113, 21);
    Button3->setGeometry(8, 40, 75, 25);
    Button6->setGeometry(104, 40, 75, 25);
    Memo1->setGeometry(0, 72, 185, 209);
    ProgressBar1->setGeometry(0, 288, 185, 16);

    // What a screen reader calls them; the label stands for the edit box beside it.
    Label3->setBuddy(Edit1);
    Memo1->setAccessibleName(QStringLiteral("Log"));
    ProgressBar1->setAccessibleName(QStringLiteral("Progress"));

    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    // The bar takes no focus, so Tab goes from Button6 straight on to Edit1.
    setTabOrder(Memo1, Button3);
    setTabOrder(Button3, Button6);
    setTabOrder(Button6, Edit1);

    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);

    m_chooseImage = [this] { return runOpenDialog(); };
    FormCreate();
}

TForm1::~TForm1()
{
    stopWorker();
    // The worker reads this window's members until it ends. Called off, it
    // ends at its next wait, at most one port time-out from now.
    waitForWorker(QDeadlineTimer::Forever);
}

void TForm1::FormCreate()
{
    StartAddress = kDefaultStartAddress;
    Edit1->setText(FormatStartAddress(StartAddress));
}

void TForm1::setImageChooser(std::function<QString()> chooser)
{
    m_chooseImage = std::move(chooser);
}

QString TForm1::runOpenDialog()
{
    // Made for each Open and gone with it: the name field's completion list
    // lives as long as the dialog, and one left from an earlier exec() stays
    // on screen and swallows the next click. The folder the operator went to
    // is remembered by the file dialogs themselves.
    OpenDialog1 = new QFileDialog(this);
    const auto discard = qScopeGuard([this] {
        delete OpenDialog1;
        OpenDialog1 = nullptr;
    });
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    // Native dialogs insist on an existing file; the operator may type any name.
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    // "*" is every file here; "*.*" would hide those without an extension.
    OpenDialog1->setNameFilters(
        {QStringLiteral("Bin (*.bin)"), QStringLiteral("Intel Hex Files (*.hex)"), QStringLiteral("Все (*)")});
    OpenDialog1->setDefaultSuffix(QStringLiteral("hex"));
    if (OpenDialog1->exec() != QDialog::Accepted)
        return {};
    return OpenDialog1->selectedFiles().value(0);
}

void TForm1::Button3Click()
{
    // Gone before the dialog, so cancelling it leaves no image.
    m_image.ImageSize = 0;
    const QString path = m_chooseImage();
    if (path.isEmpty())
        return;
    LoadImage(m_image, path, *this);
    // The window sends a file as it is. A HEX, S-record or ELF file chosen
    // by mistake would be written as it lies and confirmed all the same, so
    // the operator hears of it before pressing Update.
    const QByteArrayView content(m_image.data(), qsizetype(m_image.ImageSize));
    if (HasElfMagic(content)) {
        LogLine(LogOf(LogCode::ElfAsBytes));
        return;
    }
    const ImageFormat looksLike = DetectImageFormat(content);
    if (looksLike != ImageFormat::Bin)
        LogLine(RecordTextAsBytesLine(ImageFormatName(looksLike)));
}

void TForm1::Button6Click()
{
    if (m_image.ImageSize == 0)
        return;

    const QString text = Edit1->text();
    const auto address = ParseStartAddress(text);
    if (!address) {
        ShowErrorBox(WithFullStop(StartAddressRefusal(text)), this);
        return;
    }
    const QString outOfRange = AddressRangeRefusal(*address, m_image.ImageSize);
    if (!outOfRange.isEmpty()) {
        ShowErrorBox(WithFullStop(outOfRange), this);
        return;
    }
    StartAddress = *address;

    auto *worker = new loader(m_image, StartAddress, *this, m_status, PortName, this);
    worker->Command = 3;
    connect(worker, &QThread::finished, this, &TForm1::workerFinished);
    m_worker = worker;
    // Both would change what the worker is using.
    Button3->setEnabled(false);
    Button6->setEnabled(false);
    worker->start();
}

void TForm1::workerFinished()
{
    Button3->setEnabled(true);
    Button6->setEnabled(true);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    stopWorker();
    QWidget::closeEvent(event);
}

void TForm1::stopWorker()
{
    m_closed = true;
    if (m_worker)
        m_worker->cancel();
}

bool TForm1::waitForWorker(QDeadlineTimer deadline)
{
    // The worker may be blocked in a call to this window, so answer those
    // while waiting rather than block on it outright.
    while (m_worker && !m_worker->wait(QDeadlineTimer(kAnswerPeriod))) {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        if (deadline.hasExpired())
            return false;
    }
    return true;
}

void TForm1::onWindowThread(const std::function<void()> &work)
{
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, &work] {
            if (!m_closed)
                work();
        },
        Qt::BlockingQueuedConnection);
}

void TForm1::LogLine(const LogMessage &message)
{
    onWindowThread([this, &message] { appendLine(message.text); });
}

void TForm1::appendLine(const QString &text)
{
    QTextCursor cursor = Memo1->textCursor();
    cursor.movePosition(QTextCursor::End);
    // At the start of a block the box is empty or ends with a line break;
    // otherwise (the operator typed) the break goes before the new text.
    cursor.insertText(cursor.atBlockStart() ? text + u'\n' : u'\n' + text);
    Memo1->setTextCursor(cursor);
    Memo1->ensureCursorVisible();
}

void TForm1::setMaximum(qint32 maximum)
{
    onWindowThread([this, maximum] {
        m_progress.setMaximum(maximum);
        showProgress();
    });
}

void TForm1::setPosition(qint32 position)
{
    onWindowThread([this, position] {
        m_progress.setPosition(position);
        showProgress();
    });
}

void TForm1::advance(qint32 n)
{
    onWindowThread([this, n] {
        m_progress.advance(n);
        showProgress();
    });
}

void TForm1::showProgress()
{
    ProgressBar1->setRange(0, m_progress.maximum());
    ProgressBar1->setValue(m_progress.position());
}

} // namespace quillmar
