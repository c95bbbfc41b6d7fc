// quillmar-station: the production operator's window over the automatic loop.
#include "language.h"
#include "stationprofile.h"
#include "stationwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>
#include <string_view>

using namespace quillmar;

int main(int argc, char *argv[])
{
    // --help and --version need no display: they are answered before the
    // window's application exists (shell completion asks for --help).
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        if (word == "--help" || word == "-h") {
            std::fputs(
                "Usage: quillmar-station [PROFILE]\n"
                "The station window: one tile per slot, flashing every board as it arrives.\n"
                "PROFILE: a station profile (JSON) to start with, ready to Start.\n"
                "  -h, --help     show this help\n"
                "  -V, --version  show the version\n",
                stdout);
            return 0;
        }
        if (word == "--version" || word == "-V") {
            std::fputs("quillmar-station " QUILLMAR_VERSION "\n", stdout);
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillmar-station"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLMAR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quillmar-station"));

    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() > 1) {
        std::fputs("quillmar-station: one profile at a time\n", stderr);
        return 2;
    }

    // The window's captions are made in the language it starts in, so the
    // profile's is read first; one that does not load is told of below.
    std::optional<Language> told;
    if (!arguments.isEmpty()) {
        const auto loaded = LoadStationProfile(arguments.first());
        if (const auto *profile = std::get_if<StationProfile>(&loaded))
            told = profile->language;
    }
    SpeakLanguage(StationLanguage(ChooseLanguage(told, ProcessEnvironment())));

    StationWindow window;
    window.show();
    if (!arguments.isEmpty()) {
        QString error;
        if (!window.openProfile(arguments.first(), &error)) {
            std::fputs(qPrintable(QStringLiteral("quillmar-station: %1\n").arg(error)), stderr);
            QMessageBox::warning(&window, QCoreApplication::translate("quillmar::StationWindow", "Open profile"),
                                 error);
        }
    }
    return QApplication::exec();
}
