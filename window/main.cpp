// quillmar: the window for writing a firmware image into the device.
#include "messages.h"
#include "unit1.h"

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <exception>

using namespace quillmar;

namespace {

// Closing calls the update off and its next wait ends it, which takes
// milliseconds; this bounds a port that never returns.
constexpr std::chrono::milliseconds kCloseGrace{3000};

// An exception out of a handler shows the error box; the window goes on.
class Application : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception &e) {
            ShowErrorBox(WithFullStop(QString::fromLocal8Bit(e.what())));
        } catch (...) {
            ShowErrorBox(QString());
        }
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    // No timer-period request: Linux sleeps are already finer than the
    // millisecond the protocol's waits are counted in (see WallClock).
    Application app(argc, argv);
    QApplication::setApplicationName(ApplicationTitle());
    QApplication::setApplicationDisplayName(ApplicationTitle());

    try {
        TForm1 Form1;
        Form1.show();
        app.exec();
        // The worker still reads Form1; one that will not end is abandoned
        // with the rest of the process.
        if (!Form1.waitForWorker(QDeadlineTimer(kCloseGrace)))
            std::_Exit(0);
    } catch (const std::exception &e) {
        ShowErrorBox(WithFullStop(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        ShowErrorBox(QString());
    }
    return 0;
}
