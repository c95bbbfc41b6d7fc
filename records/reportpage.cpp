/*
 * Builds one HTML page of charts and tables about flashing attempts and saves it to disk.
 * WriteReport() runs the whole path: ReadReportFacts() fills a ReportFacts from the store, then
 * WriteReportPage() has ReportHtml() turn it into bytes, without the database, and saves them.
 * Board counts and yields come from the store's grouped summaries, while hours, causes, times and
 * images are worked out here from the single attempts. Several sections need those attempts oldest
 * first, the order in which attemptFacts() gives them. The helpers return ready markup, so text
 * from the records is escaped at the point where it enters a fragment.
 */
#include "reportpage.h"

#include "flashrecord.h"
#include "recordsstore.h"

#include <QMap>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>

namespace quillmar {

namespace {

// Escapes &, <, > and the double quote but not the single quote, so an attribute holding such text
// has to stand in double quotes.
QString Html(const QString &text)
{
    return text.toHtmlEscaped();
}

// Writes a decimal point whatever the locale, which keeps the data- attributes readable by
// programs: 0.98768 becomes "0.9877".
QString Fixed(double value, int decimals = 4)
{
    return QString::number(value, 'f', decimals);
}

// Takes a fraction, not a percentage: 0.985 becomes "98.5 %".
QString Percent(double rate)
{
    return QString::number(rate * 100.0, 'f', 1) + QStringLiteral(" %");
}

// Stations told apart by colour (and by name in each bar's title and the
// legend, for those who cannot tell the colours apart).
constexpr std::array<const char *, 8> kPalette = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                                  "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// Wraps round after the palette's last entry, so index 8 gets the first colour again. The index
// must not be negative; YieldChart() raises indexOf()'s -1 to 0 before it calls.
QString Colour(qsizetype index)
{
    return QString::fromLatin1(kPalette[size_t(index) % kPalette.size()]);
}

// Takes the list by value because it sorts it; the caller's order is untouched.
double Median(QList<double> values)
{
    // Without this an empty list would be indexed below. The callers never print this 0: they
    // write "-" or a sentence, or leave the row out.
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // For 1, 2, 3, 10 the size is 4 and mid is 2, so the result is (2 + 3) / 2 = 2.5; for 1, 2, 10
    // mid is 1 and the result is 2.
    const qsizetype mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Every outcome but the two words named here is a failure, so a word added later shows up among
// the causes unless it is excluded here as well.
bool IsFailure(const QString &outcome)
{
    // An attempt under way has no outcome yet.
    return outcome != OutcomeWord(UpdateOutcome::Flashed) && outcome != kOutcomeStarted;
}

// Each pair begins with a space, so the result can follow a tag name or another attribute
// directly, and an empty list adds nothing. Names are written as they are and must be plain
// literals; only the values are escaped.
QString Attributes(const QList<std::pair<const char *, QString>> &pairs)
{
    QString out;
    // Name and value go in with one arg() call; with two, a "%2" inside the first text would be
    // taken for a place to fill.
    for (const auto &[name, value] : pairs)
        out += QStringLiteral(" data-%1=\"%2\"").arg(QLatin1String(name), Html(value));
    return out;
}

// Geometry shared by all the charts, in SVG units. SVG's y grows downwards, so the base line lies
// at kTop + kChartHeight = 220 and a bar of height h starts at y = 220 - h: a yield of 50 % is 100
// high and starts at 120.
constexpr int kChartHeight = 200; // the bars' height at 100 %
constexpr int kTop = 20;
constexpr int kLeft = 50;
constexpr int kBottom = 60; // under the bars: the labels

// A value axis from 0 to `max` at the left, with gridlines.
QString Axis(int width, double max, const QString &unit)
{
    QString out;
    // Five lines, at the quarters of the range. With a max of 100, i = 1 gives the value 25 at y =
    // 220 - 50 = 170.
    for (int i = 0; i <= 4; ++i) {
        const double y = kTop + kChartHeight - kChartHeight * i / 4.0;
        const double value = max * i / 4.0;
        // The place %3 stands for both ends of the line, so one arg() fills both and the line is
        // level. The text sits 4 lower than the line because its y is the letters' base line.
        out += QStringLiteral(
                   "<line class=\"grid\" x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\"/>"
                   "<text class=\"tick\" x=\"%4\" y=\"%5\">%6%7</text>")
                   .arg(kLeft)
                   .arg(width)
                   .arg(y)
                   .arg(kLeft - 6)
                   .arg(y + 4)
                   .arg(QString::number(value, 'g', 3), unit);
    }
    return out;
}

// The label is escaped here but the body is taken as finished markup, so whoever builds it has to
// escape its texts.
QString Svg(int width, const QString &label, const QString &body)
{
    // Width and height are used again in the viewBox, which makes one unit one pixel. The body
    // goes in last: percent signs within it, such as those of the axis, are then never read as
    // places to fill.
    return QStringLiteral(
               "<svg role=\"img\" aria-label=\"%1\" width=\"%2\" height=\"%3\" viewBox=\"0 0 %2 %3\">%4"
               "</svg>\n")
        .arg(Html(label))
        .arg(width)
        .arg(kTop + kChartHeight + kBottom)
        .arg(body);
}

// A yield bar and its pale first-pass twin, grouped with the row's figures.
QString YieldBar(const char *chart, const SummaryRow &row, const QString &who, bool ofStation, int x,
                 const QString &colour)
{
    // Half of YieldChart()'s kPair, since the twin stands directly beside its bar; change the two
    // together.
    constexpr int kBar = 12;
    // Both rates are fractions, so 1.0 reaches the top line of an axis drawn up to 100.
    const double yieldHeight = kChartHeight * row.yield();
    const double firstHeight = kChartHeight * row.firstPassYield();
    QList<std::pair<const char *, QString>> figures = {{"day", row.day}};
    // The bars for all stations carry no station attribute, so a reader of the page's data cannot
    // take them for a station of that name.
    if (ofStation)
        figures.append({"station", row.station});
    figures.append({{"boards", QString::number(row.boards)},
                    {"passed", QString::number(row.passed)},
                    {"first-pass", QString::number(row.firstPass)},
                    {"attempts", QString::number(row.attempts)},
                    {"yield", Fixed(row.yield())},
                    {"first-pass-yield", Fixed(row.firstPassYield())}});
    // Each arg() fills the lowest number still open, so the calls must follow the numbering. Width
    // (%10) and colour (%12) appear in both rectangles and are given once.
    return QStringLiteral(
               "<g class=\"bar\" data-chart=\"%1\"%2><title>%3 %4: %5 boards, yield %6, first-pass "
               "yield %7</title><rect x=\"%8\" y=\"%9\" width=\"%10\" height=\"%11\" fill=\"%12\"/>"
               "<rect x=\"%13\" y=\"%14\" width=\"%10\" height=\"%15\" fill=\"%12\" "
               "fill-opacity=\"0.45\"/></g>")
        .arg(QLatin1String(chart), Attributes(figures), Html(row.day), Html(who), QString::number(row.boards),
             Percent(row.yield()), Percent(row.firstPassYield()))
        .arg(x)
        .arg(kTop + kChartHeight - yieldHeight)
        .arg(kBar)
        .arg(yieldHeight)
        .arg(colour)
        .arg(x + kBar)
        .arg(kTop + kChartHeight - firstHeight)
        .arg(firstHeight);
}

// Per day: the line's bars (all stations, as --summary --by day counts
// them), then each station's (as --by day,station does).
QString YieldChart(const ReportFacts &facts, const QStringList &stations)
{
    QStringList days;
    for (const SummaryRow &row : facts.byDay)
        days << row.day;
    // The summary comes newest day first, the chart runs from left to right. The days are sorted
    // as text, which is date order as long as they are written year first.
    std::sort(days.begin(), days.end());
    constexpr int kPair = 24; // a bar and its twin
    constexpr int kGap = 24;
    // One pair for all stations, one for each station, then the gap: two stations take 3 * 24 + 24
    // = 96. Ten such days make the picture 50 + 960 + 24 = 1034 wide; a short period still gets
    // 400.
    const int groupWidth = int(stations.size() + 1) * kPair + kGap;
    const int width = std::max(400, kLeft + int(days.size()) * groupWidth + kGap);
    const QString lineColour = QStringLiteral("#555555");
    QString body = Axis(width, 100, QStringLiteral(" %"));
    for (qsizetype d = 0; d < days.size(); ++d) {
        // With groups 96 wide the first begins at 50 + 12 = 62 and the second at 158. The first
        // pair in a group is the one for all stations, which is why a station's place is s + 1.
        const int x0 = kLeft + kGap / 2 + int(d) * groupWidth;
        for (const SummaryRow &row : facts.byDay) {
            if (row.day == days[d])
                body += YieldBar("yield-day", row, QStringLiteral("all stations"), false, x0, lineColour);
        }
        for (const SummaryRow &row : facts.byDayStation) {
            if (row.day != days[d])
                continue;
            // The position in `stations` decides both place and colour, so a station keeps them
            // from day to day and matches the legend. A name not in the list gives -1, which is
            // raised to 0 to keep the index valid.
            const qsizetype s = std::max<qsizetype>(0, stations.indexOf(row.station));
            body += YieldBar("yield", row, row.station, true, x0 + int(s + 1) * kPair, Colour(s));
        }
        body += QStringLiteral("<text class=\"label\" x=\"%1\" y=\"%2\">%3</text>")
                    .arg(x0 + (groupWidth - kGap) / 2)
                    .arg(kTop + kChartHeight + 18)
                    .arg(Html(days[d]));
    }
    QString legend =
        QStringLiteral("<p class=\"legend\"><span><i style=\"background:%1\"></i>all stations</span> ").arg(lineColour);
    for (qsizetype s = 0; s < stations.size(); ++s)
        legend += QStringLiteral("<span><i style=\"background:%1\"></i>%2</span> ").arg(Colour(s), Html(stations[s]));
    legend += QStringLiteral("each left bar the yield, the pale right one the first-pass yield</p>\n");
    return Svg(width, QStringLiteral("Yield and first-pass yield per day, of the line and of each station"), body)
         + legend;
}

QString HourChart(const ReportFacts &facts)
{
    // Starts at zero, so an hour without boards still gets its label and a bar of height 0.
    std::array<qint64, 24> boards{};
    for (const AttemptFacts &a : facts.attempts) {
        // Only first attempts count: a board that needs three tries is one board, in the hour of
        // its first. RecordHour() is used as an index unchecked and has to lie within 0 to 23.
        if (a.attempt == 1)
            ++boards[size_t(RecordHour(a.started, facts.clock))];
    }
    // At least 1, since the heights are divided by it and a report without records has only zeros.
    const qint64 most = std::max<qint64>(1, *std::max_element(boards.begin(), boards.end()));
    constexpr int kBar = 20;
    constexpr int kGap = 6;
    const int width = kLeft + 24 * (kBar + kGap) + kGap;
    QString body = Axis(width, double(most), QString());
    for (int hour = 0; hour < 24; ++hour) {
        const double height = kChartHeight * double(boards[size_t(hour)]) / double(most);
        const int x = kLeft + kGap + hour * (kBar + kGap);
        body +=
            QStringLiteral(
                "<rect class=\"bar\" data-chart=\"hours\"%1 x=\"%2\" y=\"%3\" width=\"%4\" "
                "height=\"%5\" fill=\"#1f77b4\"><title>%6:00: %7 boards</title></rect>"
                "<text class=\"label\" x=\"%8\" y=\"%9\">%6</text>")
                .arg(Attributes({{"hour", QString::number(hour)}, {"boards", QString::number(boards[size_t(hour)])}}))
                .arg(x)
                .arg(kTop + kChartHeight - height)
                .arg(kBar)
                .arg(height)
                .arg(hour, 2, 10, QLatin1Char('0'))
                .arg(boards[size_t(hour)])
                .arg(x + kBar / 2)
                .arg(kTop + kChartHeight + 18);
    }
    return Svg(width, QStringLiteral("Boards begun per hour of the day"), body);
}

// One bar of the failure chart. Outcome and detail together identify a cause; in the bar that
// collects the rest, the detail says how many causes it stands for.
struct Cause
{
    QString outcome;
    QString detail;
    qint64 count = 0;
};

// The causes, most frequent first; past the 12th they are one bar.
QList<Cause> Causes(const ReportFacts &facts)
{
    // The map yields the causes ordered by outcome and detail, and the stable sort below keeps
    // that order among equal counts, so the same records always give the same chart.
    QMap<std::pair<QString, QString>, qint64> counts;
    for (const AttemptFacts &a : facts.attempts) {
        if (IsFailure(a.outcome))
            ++counts[{a.outcome, a.detail}];
    }
    QList<Cause> causes;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        causes << Cause{it.key().first, it.key().second, it.value()};
    std::stable_sort(causes.begin(), causes.end(), [](const Cause &a, const Cause &b) { return a.count > b.count; });
    constexpr qsizetype kShown = 12;
    if (causes.size() > kShown) {
        // With 15 causes the first 12 stay and this one reads "3 other causes". It is appended
        // after the sort, so it comes last whatever its count.
        Cause rest{QStringLiteral("other"), QStringLiteral("%1 other causes").arg(causes.size() - kShown), 0};
        for (qsizetype i = kShown; i < causes.size(); ++i)
            rest.count += causes[i].count;
        // Only after the loop above has added up the counts that are cut off here.
        causes.resize(kShown);
        causes << rest;
    }
    return causes;
}

QString ParetoChart(const QList<Cause> &causes)
{
    // Also guards what follows, which reads the first cause and divides by the total.
    if (causes.isEmpty())
        return QStringLiteral("<p>No attempt failed.</p>\n");
    qint64 total = 0;
    for (const Cause &c : causes)
        total += c.count;
    constexpr int kBar = 36;
    constexpr int kGap = 10;
    // The second kLeft leaves room at the right for the "100 %" mark; the axis lines stop short of
    // it.
    const int width = std::max(400, kLeft + int(causes.size()) * (kBar + kGap) + kGap + kLeft);
    const double most = double(causes.first().count);
    QString body = Axis(width - kLeft, most, QString());
    QStringList line;
    qint64 cumulative = 0;
    QString list = QStringLiteral("<ol class=\"causes\">");
    for (qsizetype i = 0; i < causes.size(); ++i) {
        const Cause &c = causes[i];
        cumulative += c.count;
        const double height = kChartHeight * double(c.count) / most;
        const int x = kLeft + kGap + int(i) * (kBar + kGap);
        // The share is of all failures, the collected rest included, so the last one is 1. Counts
        // of 6, 3 and 1 give 0.6, 0.9 and 1.0, drawn at y = 100, 40 and 20.
        const double share = double(cumulative) / double(total);
        body += QStringLiteral(
                    "<rect class=\"bar\" data-chart=\"causes\"%1 x=\"%2\" y=\"%3\" width=\"%4\" "
                    "height=\"%5\" fill=\"#d62728\"><title>%6: %7 (%8 attempts)</title></rect>"
                    "<text class=\"label\" x=\"%9\" y=\"%10\">%11</text>")
                    .arg(Attributes({{"outcome", c.outcome},
                                     {"cause", c.detail},
                                     {"count", QString::number(c.count)},
                                     {"cumulative-share", Fixed(share)}}))
                    .arg(x)
                    .arg(kTop + kChartHeight - height)
                    .arg(kBar)
                    .arg(height)
                    .arg(Html(c.outcome), Html(c.detail))
                    .arg(c.count)
                    .arg(x + kBar / 2)
                    .arg(kTop + kChartHeight + 18)
                    .arg(i + 1);
        // One point over the middle of each bar. The line has its own scale, where the chart's
        // full height is 100 %, while the axis at the left counts attempts.
        line << QStringLiteral("%1,%2").arg(x + kBar / 2).arg(kTop + kChartHeight - kChartHeight * share);
        // Items are added in the order of the bars, so the numbers the browser gives this ordered
        // list are those printed under the bars.
        list += QStringLiteral("<li><b>%1</b> %2: %3</li>").arg(Html(c.outcome), Html(c.detail)).arg(c.count);
    }
    body += QStringLiteral("<polyline class=\"cumulative\" points=\"%1\"/>").arg(line.join(u' '));
    body += QStringLiteral("<text class=\"tick\" x=\"%1\" y=\"%2\">100 %</text>").arg(width - 4).arg(kTop + 4);
    return Svg(width, QStringLiteral("Failure causes, most frequent first, with their cumulative share"), body) + list
         + QStringLiteral("</ol>\n");
}

// Escapes every cell, so callers pass plain text; markup passed in would be shown literally.
QString Row(const QStringList &cells, const char *tag = "td")
{
    QString out = QStringLiteral("<tr>");
    for (const QString &cell : cells)
        out += QStringLiteral("<%1>%2</%1>").arg(QLatin1String(tag), Html(cell));
    return out + QStringLiteral("</tr>");
}

QString Seconds(double seconds)
{
    return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
}

// Combines two sources: the counts and yields are the summary's rows, the labels and times come
// from the attempts. They meet through the key made of station and slot.
QString SlotTable(const ReportFacts &facts)
{
    QHash<QString, QList<double>> times; // by station and slot
    QHash<QString, QString> labels;
    // The control character between the parts keeps pairs apart that would otherwise join to the
    // same text, such as "A1" with "2" and "A" with "12".
    const auto key = [](const QString &station, const QString &slot) { return station + QChar(0x1f) + slot; };
    for (const AttemptFacts &a : facts.attempts) {
        // Only flashed attempts give a time; one that failed early would pull the median down.
        if (a.outcome == OutcomeWord(UpdateOutcome::Flashed))
            times[key(a.station, a.slot)] << a.seconds;
        // Attempts come oldest first, so a slot that was renamed shows its latest label; an
        // attempt without a label does not erase it.
        if (!a.slotLabel.isEmpty())
            labels[key(a.station, a.slot)] = a.slotLabel;
    }
    QString out =
        QStringLiteral("<table><thead>")
        + Row({QStringLiteral("Station"), QStringLiteral("Slot"), QStringLiteral("Boards"), QStringLiteral("Passed"),
               QStringLiteral("First pass"), QStringLiteral("Yield"), QStringLiteral("First-pass yield"),
               QStringLiteral("Attempts"), QStringLiteral("Median time"), QStringLiteral("Slowest")},
              "th")
        + QStringLiteral("</thead><tbody>");
    for (const SummaryRow &row : facts.byStationSlot) {
        // For a slot where nothing flashed this adds an empty list, which shows as "-" below.
        const QList<double> &slotTimes = times[key(row.station, row.slot)];
        const QString label = labels.value(key(row.station, row.slot));
        out += Row({row.station, label.isEmpty() ? row.slot : QStringLiteral("%1 (%2)").arg(label, row.slot),
                    QString::number(row.boards), QString::number(row.passed), QString::number(row.firstPass),
                    Percent(row.yield()), Percent(row.firstPassYield()), QString::number(row.attempts),
                    slotTimes.isEmpty() ? QStringLiteral("-") : Seconds(Median(slotTimes)),
                    slotTimes.isEmpty() ? QStringLiteral("-")
                                        : Seconds(*std::max_element(slotTimes.begin(), slotTimes.end()))});
    }
    return out + QStringLiteral("</tbody></table>\n");
}

QString TimesSection(const ReportFacts &facts, const QStringList &stations)
{
    QList<double> all;
    QHash<QString, QList<double>> byStation;
    for (const AttemptFacts &a : facts.attempts) {
        if (a.outcome == OutcomeWord(UpdateOutcome::Flashed)) {
            all << a.seconds;
            byStation[a.station] << a.seconds;
        }
    }
    // The last row takes the maximum over all times, which needs at least one.
    if (all.isEmpty())
        return QStringLiteral("<p>No update flashed.</p>\n");
    QString out = QStringLiteral("<table><thead>")
                + Row({QStringLiteral("Station"), QStringLiteral("Updates flashed"), QStringLiteral("Median"),
                       QStringLiteral("Slowest")},
                      "th")
                + QStringLiteral("</thead><tbody>");
    // Must not be given an empty list, since it dereferences max_element()'s result.
    const auto line = [](const QString &name, const QList<double> &times) {
        return Row({name, QString::number(times.size()), Seconds(Median(times)),
                    Seconds(*std::max_element(times.begin(), times.end()))});
    };
    // Keeps the order of the page's other sections; a station that flashed nothing has no list and
    // gets no row.
    for (const QString &station : stations) {
        if (byStation.contains(station))
            out += line(station, byStation[station]);
    }
    out += line(QStringLiteral("all stations"), all);
    return out + QStringLiteral("</tbody></table>\n");
}

QString ImagesTable(const ReportFacts &facts)
{
    struct Image
    {
        QStringList paths;
        qint64 attempts = 0;
        qint64 flashed = 0;
        QDateTime first;
        QDateTime last;
    };
    // Keyed by the hash, so one image used under several paths is one row listing each path once.
    // The rows come out in the order of the hashes.
    QMap<QString, Image> images;
    for (const AttemptFacts &a : facts.attempts) {
        Image &image = images[a.imageSha256];
        if (!image.paths.contains(a.imagePath))
            image.paths << a.imagePath;
        ++image.attempts;
        if (a.outcome == OutcomeWord(UpdateOutcome::Flashed))
            ++image.flashed;
        // Relies on the attempts being oldest first: the first one seen sets this, and each later
        // one overwrites `last`.
        if (!image.first.isValid())
            image.first = a.started;
        image.last = a.started;
    }
    QString out = QStringLiteral("<table><thead>")
                + Row({QStringLiteral("SHA-256"), QStringLiteral("Files"), QStringLiteral("Attempts"),
                       QStringLiteral("Flashed"), QStringLiteral("First"), QStringLiteral("Last")},
                      "th")
                + QStringLiteral("</thead><tbody>");
    for (auto it = images.cbegin(); it != images.cend(); ++it) {
        // Written out instead of using Row(), whose cells cannot carry the class for the hash; the
        // texts are therefore escaped here.
        out += QStringLiteral(
                   "<tr><td class=\"hash\">%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td>"
                   "<td>%6</td></tr>")
                   .arg(Html(it.key()), Html(it->paths.join(QStringLiteral(", "))))
                   .arg(it->attempts)
                   .arg(it->flashed)
                   .arg(RecordTimeText(it->first), RecordTimeText(it->last));
    }
    return out + QStringLiteral("</tbody></table>\n");
}

// The local form carries no offset from UTC, so the page has to name the clock near such times, as
// ReportHtml() does.
QString TimeShown(const QDateTime &time, DayClock clock)
{
    return clock == DayClock::Local ? time.toLocalTime().toString(Qt::ISODate) : RecordTimeText(time);
}

// Embedded in the page, so the report needs no second file. The class names have to match those
// the functions above write.
constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222;max-width:80em}"
    "h1{font-size:1.6em}h2{font-size:1.2em;margin-top:2em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;margin:0.5em 0}td,th{border:1px solid #ccc;padding:0.25em 0.6em;"
    "text-align:right}td:first-child,th:first-child,td.hash{text-align:left}td.hash{font-family:monospace}"
    "svg{display:block;margin:0.5em 0}.grid{stroke:#ddd}.tick{font-size:11px;text-anchor:end;fill:#555}"
    ".label{font-size:11px;text-anchor:middle;fill:#333}.cumulative{fill:none;stroke:#333;stroke-width:2}"
    ".legend span{margin-right:1em}.legend i{display:inline-block;width:0.9em;height:0.9em;margin-right:0.3em}"
    ".period{color:#555}";

} // namespace

// Stops at the first query that fails and returns nullopt, so a report is never made from a part
// of the facts. The same filter goes to every query and is kept, because the page states what was
// asked for.
std::optional<ReportFacts> ReadReportFacts(RecordsStore &store, const RecordsFilter &filter, DayClock clock,
                                           QString *error)
{
    ReportFacts facts;
    facts.filter = filter;
    facts.clock = clock;
    // Taken before the first query, in UTC; TimeShown() converts it when the page is made.
    facts.made = QDateTime::currentDateTimeUtc();
    const auto byDay = store.summary(filter, error, {.by = {SummaryKey::Day}, .clock = clock});
    if (!byDay)
        return std::nullopt;
    facts.byDay = *byDay;
    const auto byDayStation =
        store.summary(filter, error, {.by = {SummaryKey::Day, SummaryKey::Station}, .clock = clock});
    if (!byDayStation)
        return std::nullopt;
    facts.byDayStation = *byDayStation;
    const auto bySlot = store.summary(filter, error, {.by = {SummaryKey::Station, SummaryKey::Slot}, .clock = clock});
    if (!bySlot)
        return std::nullopt;
    facts.byStationSlot = *bySlot;
    // Not const, unlike the summaries above, so that the list can be moved into the facts.
    auto attempts = store.attemptFacts(filter, error);
    if (!attempts)
        return std::nullopt;
    facts.attempts = std::move(*attempts);
    return facts;
}

QByteArray ReportHtml(const ReportFacts &facts)
{
    // Each station once, in the order of the summary's rows. The charts and the times table all
    // use this list, so a station has the same place throughout.
    QStringList stations;
    for (const SummaryRow &row : facts.byStationSlot) {
        if (!stations.contains(row.station))
            stations << row.station;
    }
    const QString clockName = facts.clock == DayClock::Local ? QStringLiteral("local time") : QStringLiteral("UTC");
    QString period;
    if (facts.attempts.isEmpty()) {
        period = QStringLiteral("No records");
    } else {
        // The first and last attempts bound the period only because the list is sorted by time.
        period = QStringLiteral("Records started %1 to %2")
                     .arg(TimeShown(facts.attempts.first().started, facts.clock),
                          TimeShown(facts.attempts.last().started, facts.clock));
    }
    // Only the limits that were set are named; an unset date is invalid and left out.
    QStringList asked;
    if (facts.filter.since.isValid())
        asked << QStringLiteral("from %1").arg(TimeShown(facts.filter.since, facts.clock));
    if (facts.filter.until.isValid())
        asked << QStringLiteral("before %1").arg(TimeShown(facts.filter.until, facts.clock));
    if (!facts.filter.stations.isEmpty())
        asked << QStringLiteral("stations %1").arg(facts.filter.stations.join(QStringLiteral(", ")));
    // Adds up the rows of the slot table, so the sentence at the top of the page agrees with that
    // table's columns.
    qint64 boards = 0;
    qint64 passed = 0;
    for (const SummaryRow &row : facts.byStationSlot) {
        boards += row.boards;
        passed += row.passed;
    }
    QString page = QStringLiteral(
                       "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<title>Flashing report</title><style>%1</style></head><body>\n")
                       .arg(QLatin1String(kStyle));
    // All five texts go in with one arg() call, so a percent sign in a station's name is not taken
    // for a place to fill.
    page +=
        QStringLiteral(
            "<h1>Flashing report</h1>\n<p class=\"period\" id=\"period\">%1 (%2)%3. "
            "Stations: %4. Made %5.</p>\n")
            .arg(Html(period), clockName,
                 asked.isEmpty() ? QString() : QStringLiteral("; asked for: ") + Html(asked.join(QStringLiteral("; "))),
                 stations.isEmpty() ? QStringLiteral("none") : Html(stations.join(QStringLiteral(", "))),
                 TimeShown(facts.made, facts.clock));
    // Without boards the rate is set to 0 instead of dividing by zero; 48 passed of 50 gives "96.0
    // %".
    page += QStringLiteral("<p>%1 boards, %2 passed (%3).</p>\n")
                .arg(boards)
                .arg(passed)
                .arg(Percent(boards ? double(passed) / double(boards) : 0.0));
    page += QStringLiteral("<h2 id=\"yield\">Yield and first-pass yield per day (%1)</h2>\n").arg(clockName)
          + YieldChart(facts, stations);
    page += QStringLiteral("<h2 id=\"hours\">Boards begun per hour of the day (%1)</h2>\n").arg(clockName)
          + HourChart(facts);
    page += QStringLiteral("<h2 id=\"causes\">Failure causes</h2>\n") + ParetoChart(Causes(facts));
    page += QStringLiteral("<h2 id=\"slots\">Stations and slots</h2>\n") + SlotTable(facts);
    page += QStringLiteral("<h2 id=\"times\">Update times of the updates that flashed</h2>\n")
          + TimesSection(facts, stations);
    page += QStringLiteral("<h2 id=\"images\">Images by SHA-256</h2>\n") + ImagesTable(facts);
    page += QStringLiteral("</body></html>\n");
    // Has to stay UTF-8, the charset the page's head declares.
    return page.toUtf8();
}

// When reading fails, WriteReportPage() is not called, so a report already at `path` stays as it
// was. `error` must not be null.
bool WriteReport(RecordsStore &store, const RecordsFilter &filter, DayClock clock, const QString &path, QString *error)
{
    const auto facts = ReadReportFacts(store, filter, clock, error);
    return facts && WriteReportPage(*facts, path, error);
}

bool WriteReportPage(const ReportFacts &facts, const QString &path, QString *error)
{
    // Writes to a temporary file that takes the place of `path` only in commit(). If any step
    // fails, the destructor discards it and an earlier report remains whole.
    QSaveFile file(path);
    // The order matters: each step runs only if the one before succeeded, and errorString() then
    // tells of the one that failed.
    if (!file.open(QIODevice::WriteOnly) || file.write(ReportHtml(facts)) < 0 || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace quillmar
