// Takes docs/station.png: the station window during a run of three
// simulated adapters. Run by docs/make-station-screenshot.sh under Xvfb.
#include "slottile.h"
#include "stationwindow.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace quillmar;

// Puts a random 20000-byte image and a three-slot profile into a temporary folder, opens the
// profile in the window and clicks its Start buttons. A 50 ms timer then reads the state labels
// and, once they show the wanted mix, has the window grabbed. The exit status is 0 for a saved
// picture, 1 if the profile does not open or saving fails, and 2 without an argument.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillmar-station"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: stationshot OUT.png\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);

    QTemporaryDir dir;
    QFile image(dir.filePath(QStringLiteral("firmware.bin")));
    image.open(QIODevice::WriteOnly);
    QByteArray bytes(20000, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    image.write(bytes);
    image.close();
    QFile profile(dir.filePath(QStringLiteral("line3.json")));
    profile.open(QIODevice::WriteOnly);
    // The image is named without a folder, as it lies beside the profile.
    profile.write(R"({"image": "firmware.bin", "records": "",
                      "slots": [{"serial": "QUILLMAR-SIM-1", "label": "A"}, {"serial": "QUILLMAR-SIM-2", "label": "B"},
                                {"serial": "QUILLMAR-SIM-3", "label": "C"}]})");
    // Closing flushes the buffered text, so openProfile() finds the whole file when it is given
    // the name.
    profile.close();

    StationWindow window;
    window.resize(1000, 640);
    window.show();
    QString error;
    if (!window.openProfile(profile.fileName(), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    for (QPushButton *b : window.findChildren<QPushButton *>()) {
        if (b->accessibleName() == u"Start")
            b->click();
    }

    // A moment with a board passed and another still flashing.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QStringList states;
        for (QLabel *l : window.findChildren<QLabel *>()) {
            if (l->accessibleName() == u"State")
                states << l->text();
        }
        // One label must read exactly "flashing", while "passed" may be part of a longer text. Two
        // flashing and one passed go through; three passed do not.
        if (!states.contains(QStringLiteral("flashing")) || !states.join(u' ').contains(u"passed"))
            return;
        // Stopped before the 300 ms delay, or further ticks would each queue another shot.
        poll.stop();
        QTimer::singleShot(300, [&] {
            const QRect frame = window.frameGeometry();
            const QPixmap shot = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            app.exit(shot.save(out) ? 0 : 1);
        });
    });
    poll.start(50);
    return app.exec();
}
