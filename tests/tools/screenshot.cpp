// Takes docs/window.png: the window after a complete update into the
// simulated adapter. Run by docs/make-screenshot.sh under Xvfb.
#include "unit1.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

using namespace quillmar;

// Writes 45000 random bytes to a temporary file, works the window by clicking buttons found by
// object name, then has a 100 ms timer watch the log until the update is over. The picture is
// taken from inside the event loop, whose exit status is 0 once it is saved and 1 if saving fails;
// a missing argument gives 2.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmar"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillmar"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenshot OUT.png\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);

    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("firmware.bin"));
    QFile f(image);
    f.open(QIODevice::WriteOnly);
    QByteArray bytes(45000, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    f.write(bytes);
    f.close();

    TForm1 Form1;
    // Set before the clicks, so a request for an image gets the temporary path with nobody there
    // to choose.
    Form1.setImageChooser([&] { return image; });
    Form1.show();
    auto *memo = Form1.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    Form1.findChild<QPushButton *>(QStringLiteral("Button3"))->click();
    Form1.findChild<QPushButton *>(QStringLiteral("Button6"))->click();

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Matches the end of the log, newline included; if that wording changes, the poll goes on
        // waiting.
        if (!memo->toPlainText().endsWith(QStringLiteral("Порт закрыт\n")))
            return;
        poll.stop();
        // Let the last line and the buttons repaint, then take the frame too.
        QTimer::singleShot(500, [&] {
            const QRect frame = Form1.frameGeometry();
            const QPixmap shot = Form1.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            app.exit(shot.save(out) ? 0 : 1);
        });
    });
    poll.start(100);
    return app.exec();
}
