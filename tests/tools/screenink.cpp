// Reads text off the X screen as drawn: the height in pixels of the first
// line of ink inside a box (rows holding pixels unlike the box's commonest
// colour, its background), and the screen's logical dots per inch, which
// turn a font's points into pixels. A screen reader's view of a label gives
// its box but not its font; this gives what an operator sees.
// Usage: screenink X Y WIDTH HEIGHT  (prints "INK_PIXELS DPI")
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

namespace {

// Far enough from the background to be a glyph's, not its antialiased fringe.
bool Inked(QRgb pixel, QRgb background)
{
    const int d = std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background))
                + std::abs(qBlue(pixel) - qBlue(background));
    return d > 192;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: screenink X Y WIDTH HEIGHT\n");
        return 2;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || w <= 0 || h <= 0) {
        std::fprintf(stderr, "screenink: no screen or an empty box\n");
        return 1;
    }
    const QImage box = screen->grabWindow(0, x, y, w, h).toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> seen;
    for (int row = 0; row < box.height(); ++row)
        for (int col = 0; col < box.width(); ++col)
            ++seen[box.pixel(col, row)];
    QRgb background = 0;
    int most = -1;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    int first = -1;
    int last = -1;
    for (int row = 0; row < box.height(); ++row) {
        bool ink = false;
        for (int col = 0; col < box.width() && !ink; ++col)
            ink = Inked(box.pixel(col, row), background);
        if (ink && first < 0)
            first = row;
        if (ink)
            last = row;
        else if (first >= 0)
            break; // the first line's band has ended
    }
    std::printf("%d %.1f\n", first < 0 ? 0 : last - first + 1, screen->logicalDotsPerInchY());
    return 0;
}
