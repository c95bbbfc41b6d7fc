// Takes the station window's screenshots: before Start, three boards
// flashing (one on its second attempt), a failed board after its removal,
// and History…, in one language. Run by docs/make-station-screenshot.sh under
// Xvfb beside three simulated adapters.
#include "historydialog.h"
#include "language.h"
#include "slottile.h"
#include "stationwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace quillmar;

namespace {

// Gathers the text of every label at any depth under `within` whose accessible name is `name`, one
// per line. No match and an empty label both give an empty string, and a startsWith() on the
// result tests the first match.
QString Text(const QWidget &within, const QString &name)
{
    QStringList texts;
    for (QLabel *l : within.findChildren<QLabel *>()) {
        if (l->accessibleName() == name)
            texts << l->text();
    }
    return texts.join(u'\n');
}

// Grabs the pixels from the screen instead of rendering the widget, so the window must already be
// painted, and whatever covers it lands in the picture. The frame geometry takes in the title bar
// where there is one.
bool Save(QWidget &shown, const QString &path)
{
    const QRect frame = shown.frameGeometry();
    const QPixmap shot = shown.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (!shot.save(path)) {
        std::fprintf(stderr, "stationshot: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A station of three slots, its image and its records in `dir`; the
// profile's path.
QString WriteStation(const QTemporaryDir &dir, const QString &language)
{
    QFile image(dir.filePath(QStringLiteral("firmware.bin")));
    image.open(QIODevice::WriteOnly);
    QByteArray bytes(30000, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    image.write(bytes);
    image.close();
    QFile profile(dir.filePath(QStringLiteral("line3.json")));
    profile.open(QIODevice::WriteOnly);
    // Only exactly "ru" picks the Russian labels; any other text gets the English ones.
    const QByteArray a = language == u"ru" ? "Место 1" : "Place 1";
    const QByteArray b = language == u"ru" ? "Место 2" : "Place 2";
    const QByteArray c = language == u"ru" ? "Место 3" : "Place 3";
    profile.write(R"({"image": "firmware.bin", "retries": 2, "station": "line-3", "records": ")"
                  + dir.filePath(QStringLiteral("records.sqlite")).toUtf8() + R"(",
                      "slots": [{"serial": "QUILLMAR-SIM-1", "label": ")"
                  + a + R"("}, {"serial": "QUILLMAR-SIM-2", "label": ")" + b
                  + R"("}, {"serial": "QUILLMAR-SIM-3", "label": ")" + c + R"("}]})");
    // Closing flushes the profile, so it is whole on disk before its path is handed on.
    profile.close();

    return profile.fileName();
}

} // namespace

// The widgets are found by their accessible names, which speak the window's
// language.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillmar-station"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: stationshot OUT-FOLDER en|ru\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString language = QString::fromLocal8Bit(argv[2]);
    // Comes before the window is built, and the later tr() lookups rely on the same language to
    // find widgets by name. An argument that does not parse falls back to English, though file
    // names keep it as typed.
    SpeakLanguage(StationLanguage(ParseLanguage(language).value_or(Language::English)));
    // With "shots" and "en", the state "before" gives shots/station-before-en.png.
    const auto name = [&](const char *state) {
        return QStringLiteral("%1/station-%2-%3.png").arg(out, state, language);
    };

    // Declared ahead of the window, so the folder holding the records is removed only after the
    // window is destroyed.
    QTemporaryDir dir;
    const QString profile = WriteStation(dir, language);
    StationWindow window;
    window.resize(1400, 860);
    window.show();
    QString error;
    if (!window.openProfile(profile, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    // `next` is the shot still to be taken, and `since` restarts as each one is done, so every
    // limit below counts from the previous step.
    enum class Shot { Before, Flashing, Failed, History, Done };
    Shot next = Shot::Before;
    QElapsedTimer since;
    since.start();
    bool ok = true;
    QTimer poll;
    // Each tick reads the tiles afresh and takes at most one step; an early return means look
    // again at the next tick.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const QList<SlotTile *> tiles = window.findChildren<SlotTile *>();
        int flashing = 0;
        bool retrying = false;
        bool failedAway = false;
        for (SlotTile *t : tiles) {
            flashing += t->state() == SlotState::Updating ? 1 : 0;
            retrying = retrying || !Text(*t, SlotTile::tr("Attempt")).isEmpty();
            // The board is gone, yet its tile still shows the failed verdict.
            failedAway = failedAway
                      || (t->state() == SlotState::Waiting
                          && Text(*t, SlotTile::tr("State")).startsWith(SlotTile::tr("FAILED")));
        }
        switch (next) {
        case Shot::Before:
            if (since.elapsed() < 2000)
                return;
            // Save() stands left of && so that it runs even after an earlier failure; one failed
            // shot still makes the exit code 1.
            ok = Save(window, name("before")) && ok;
            next = Shot::Flashing;
            since.restart();
            for (QPushButton *button : window.findChildren<QPushButton *>()) {
                if (button->accessibleName() == StationWindow::tr("Start"))
                    button->click();
            }
            return;
        case Shot::Flashing:
            // Three flashing with no second attempt at 12 s keeps waiting; from 30 s on the shot
            // is taken whatever the tiles show.
            if (!(flashing == 3 && retrying) && since.elapsed() < 30000)
                return;
            ok = Save(window, name("flashing")) && ok;
            next = Shot::Failed;
            since.restart();
            return;
        case Shot::Failed:
            if (!failedAway && since.elapsed() < 40000)
                return;
            ok = Save(window, name("failed")) && ok;
            next = Shot::History;
            since.restart();
            // History is modal: its shot is taken from inside, once read.
            QTimer::singleShot(0, [&] {
                // click() stays in the dialog's own event loop until it closes. Started from a
                // separate callback, it lets this tick return, so the poll timer can keep firing
                // and reach the History case.
                for (QPushButton *button : window.findChildren<QPushButton *>()) {
                    if (button->accessibleName() == StationWindow::tr("History"))
                        button->click();
                }
            });
            return;
        case Shot::History:
            if (auto *dialog = qobject_cast<HistoryDialog *>(QApplication::activeModalWidget())) {
                if (Text(*dialog, HistoryDialog::tr("History status"))
                        .startsWith(HistoryDialog::tr("Reading the records…"))
                    && since.elapsed() < 10000)
                    return;
                // The new size has to be processed and painted before the grab.
                dialog->resize(1100, 600);
                QApplication::processEvents();
                ok = Save(*dialog, name("history")) && ok;
                // Ends the dialog's loop, which lets the pending click() return.
                dialog->reject();
                next = Shot::Done;
            }
            return;
        case Shot::Done:
            poll.stop();
            // The run is called off as the window goes, without asking.
            QTimer::singleShot(0, [&] { app.exit(ok ? 0 : 1); });
            return;
        }
    });
    poll.start(100);
    return app.exec();
}
