/*
 * Shows the flash records of a range of days in a table, narrows them by board, and exports them,
 * reports on them or opens their logs. Reading and report writing run on worker threads, each with
 * its own store, and post their results back to the window's thread, where the widgets are
 * touched. The records as read stay in m_records, and each table row carries its index there, so
 * that a filtered row still leads to its record. The destructor waits for both workers because
 * they use the dialog. The free functions at the end retell a log in the window's language and
 * show logs in a modal dialog.
 */
#include "historydialog.h"

#include "language.h"
#include "loglines.h"
#include "recordsrender.h"
#include "recordsquery.h"
#include "recordsstore.h"
#include "reportpage.h"
#include "slottile.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTabWidget>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

namespace quillmar {

namespace {

// The header labels in the constructor and the items in fill() are listed in this order and must
// change with it. ColumnCount stays last, as it is the number of columns.
enum Column {
    TimeColumn,
    SlotColumn,
    BoardColumn,
    SerialColumn,
    AttemptColumn,
    OutcomeColumn,
    SecondsColumn,
    ColumnCount
};

// A board without an id is its number in its run: "#6" alone would name a
// board of every run, so the run (station and process) goes with it.
QString BoardText(const FlashRecord &r)
{
    if (!r.boardId.isEmpty())
        return r.boardId;
    // Board 6 of station "bench" in process 4121 gives "#6 (bench, 4121)"; with no process id it
    // is "#6".
    return r.pid > 0 ? QStringLiteral("#%1 (%2, %3)").arg(r.boardNumber).arg(r.station).arg(r.pid)
                     : QStringLiteral("#%1").arg(r.boardNumber);
}

// The record's outcome word in the window's plain words; "started" and
// "interrupted", which no update ends with, as written.
QString OutcomeShown(const QString &word)
{
    for (UpdateOutcome outcome : AllOutcomes()) {
        if (OutcomeWord(outcome) == word)
            return OutcomeText(outcome);
    }
    return word;
}

} // namespace

// Fills the date fields with today before their signals are connected, so that the one read at the
// end is the first.
HistoryDialog::HistoryDialog(const RecordsLocation &records, const QString &imageSha256, QWidget *parent)
    : QDialog(parent), m_status(new QLabel(this)), m_board(new QLineEdit(this)),
      m_model(new QStandardItemModel(0, ColumnCount, this)), m_filter(new QSortFilterProxyModel(this)),
      m_table(new QTableView(this)), m_location(records), m_report(new QPushButton(tr("&Report…"), this))
{
    setWindowTitle(tr("History"));
    auto *layout = new QVBoxLayout(this);
    auto *range = new QHBoxLayout;
    m_from = new QDateEdit(QDate::currentDate(), this);
    m_to = new QDateEdit(QDate::currentDate(), this);
    for (QDateEdit *edit : {m_from, m_to}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    }
    m_from->setAccessibleName(tr("From"));
    m_to->setAccessibleName(tr("To"));
    auto *fromCaption = new QLabel(tr("&From:"), this);
    fromCaption->setBuddy(m_from);
    auto *toCaption = new QLabel(tr("&To:"), this);
    toCaption->setBuddy(m_to);
    range->addWidget(fromCaption);
    range->addWidget(m_from);
    range->addWidget(toCaption);
    range->addWidget(m_to);
    range->addWidget(m_board, 1);
    layout->addLayout(range);
    m_board->setAccessibleName(tr("Board"));
    m_board->setPlaceholderText(tr("Board id or #number"));
    m_model->setHorizontalHeaderLabels(
        {tr("Time"), tr("Slot"), tr("Board"), tr("Serial number"), tr("Attempt"), tr("Outcome"), tr("Seconds")});
    m_filter->setSourceModel(m_model);
    m_filter->setFilterKeyColumn(BoardColumn);
    m_filter->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Matches any part of the board text, whatever its case: "6" keeps both "#6" and "#16". It
    // only hides rows already read; nothing is read again.
    connect(m_board, &QLineEdit::textChanged, m_filter, &QSortFilterProxyModel::setFilterFixedString);
    m_table->setModel(m_filter);
    m_table->setAccessibleName(tr("Records"));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Activating a cell opens the log, so no cell goes into editing.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    connect(m_table, &QTableView::activated, this, &HistoryDialog::showLog);
    layout->addWidget(m_table, 1);
    m_status->setAccessibleName(tr("History status"));
    m_status->setText(tr("Reading the records…"));
    layout->addWidget(m_status);
    auto *close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton *csv = close->addButton(tr("Export &CSV…"), QDialogButtonBox::ActionRole);
    csv->setAccessibleName(tr("Export CSV"));
    connect(csv, &QPushButton::clicked, this, &HistoryDialog::exportCsv);
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_report->setAccessibleName(tr("Report"));
    // A push button in a dialog is an auto-default one unless told otherwise, and Enter in a field
    // could then start a report.
    m_report->setAutoDefault(false);
    close->addButton(m_report, QDialogButtonBox::ActionRole);
    connect(m_report, &QPushButton::clicked, this, &HistoryDialog::writeReport);
    layout->addWidget(close);
    resize(900, 480);

    // Copies both values, as the constructor's references may be gone by the time a date changes.
    const auto reread = [this, records, imageSha256] { read(records, imageSha256); };
    connect(m_from, &QDateEdit::dateChanged, this, reread);
    connect(m_to, &QDateEdit::dateChanged, this, reread);
    // Besides filling the table, this makes m_reader, which the destructor waits on without a null
    // check.
    read(records, imageSha256);
}

void HistoryDialog::read(const RecordsLocation &records, const QString &imageSha256)
{
    // One read at a time: the last one asked for is the one shown.
    if (m_reader)
        m_reader->wait();
    m_status->setText(tr("Reading the records…"));
    RecordsFilter range;
    // The dates may be picked in either order: from the 10th to the 3rd reads the 3rd to the 10th,
    // both days included.
    const QDate from = std::min(m_from->date(), m_to->date());
    const QDate to = std::max(m_from->date(), m_to->date());
    range.since = LocalDaySpan(from).start;
    range.until = LocalDaySpan(to).end;
    range.imageSha256 = imageSha256;
    // True only when the range is the current day alone; fill() then leaves the date out of the
    // time column.
    const bool today = from == QDate::currentDate() && to == from;
    // Waiting for the earlier thread does not take back the result it has already queued. If read
    // 1 has posted its rows when read 2 starts, m_read is 2 and the rows marked 1 are dropped.
    const int asked = ++m_read;
    m_reader.reset(QThread::create([this, records, range, today, asked] {
        QList<FlashRecord> found;
        QString error;
        RecordsStore store; // its own connection, on this thread
        if (store.openForReading(records, &error)) {
            if (auto history = store.history(range, &error))
                found = std::move(*history);
        }
        // Queued to the dialog's thread, so that fill() and the comparison with m_read run there
        // and need no lock.
        QMetaObject::invokeMethod(
            this,
            [this, found, error, today, asked] {
                if (asked == m_read)
                    fill(found, error, today);
            },
            Qt::QueuedConnection);
    }));
    m_reader->start();
}

// Writes the rows the board filter leaves, in the order shown, under the table's own headings.
// With no rows the file holds the header alone.
void HistoryDialog::exportCsv()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Export CSV"), QStringLiteral("history.csv"),
                                                      tr("CSV files (*.csv);;All files (*)"));
    if (path.isEmpty())
        return;
    QStringList lines;
    QStringList header;
    for (int c = 0; c < ColumnCount; ++c)
        header << CsvField(m_model->horizontalHeaderItem(c)->text());
    lines << header.join(u',');
    for (int r = 0; r < m_filter->rowCount(); ++r) {
        // The row number in the view is not the record's: with only record 3 passing the filter,
        // view row 0 has to lead to index 3. fill() puts that index on the first column's item.
        const int at = m_filter->mapToSource(m_filter->index(r, 0)).data(Qt::UserRole).toInt();
        if (at < 0 || at >= m_records.size())
            continue;
        QStringList fields;
        // The time comes from the record, not from the cell, which has no date when the range is
        // today.
        for (int c = 0; c < ColumnCount; ++c)
            fields << CsvField(c == TimeColumn ? RecordTimeText(m_records[at].started)
                                               : m_filter->index(r, c).data().toString());
        lines << fields.join(u',');
    }
    // QSaveFile replaces the target only on commit, so an export that fails part way leaves an
    // earlier file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write((lines.join(u'\n') + u'\n').toUtf8()) < 0 || !file.commit())
        QMessageBox::warning(this, tr("Export CSV"), tr("cannot write %1: %2").arg(path, file.errorString()));
}

HistoryDialog::~HistoryDialog()
{
    // The read is bounded by the store's own time limits.
    m_reader->wait();
    if (m_reportWriter)
        m_reportWriter->wait();
}

// Reports on the last seven days, whatever dates, board or image the dialog shows.
void HistoryDialog::writeReport()
{
    // reportWritten() is queued before the thread has quite ended, so the button can be enabled
    // again while it still runs. Replacing a running QThread would be fatal; such a click does
    // nothing.
    if (m_reportWriter && m_reportWriter->isRunning())
        return;
    m_report->setEnabled(false);
    m_status->setText(tr("Writing the report…"));
    m_status->setAccessibleDescription(m_status->text());
    const QDate today = QDate::currentDate();
    RecordsFilter week;
    // Six days back plus today: on the 10th the report starts with the 4th.
    week.since = DayStart(today.addDays(-6), DayClock::Local);
    // Goes into a reports folder beside the default records, even when the records read are
    // elsewhere. The name holds only the date, so another report on the same day has the same
    // path.
    const QString path = QDir(QFileInfo(DefaultRecordsPath()).absolutePath())
                             .filePath(QStringLiteral("reports/report-%1.html").arg(today.toString(Qt::ISODate)));
    m_reportWriter.reset(QThread::create([this, records = m_location, week, path] {
        QString error;
        RecordsStore store; // its own connection, on this thread
        // mkpath() also succeeds when the folder is already there. Each step runs only if the one
        // before it succeeded, and an error left empty is what reportWritten() takes as success.
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            error = QStringLiteral("cannot make the folder %1").arg(QFileInfo(path).absolutePath());
        else if (store.openForReading(records, &error))
            WriteReport(store, week, DayClock::Local, path, &error);
        QMetaObject::invokeMethod(
            this, [this, path, error] { reportWritten(path, error); }, Qt::QueuedConnection);
    }));
    m_reportWriter->start();
}

void HistoryDialog::reportWritten(const QString &path, const QString &error)
{
    // Enabled again on success and failure alike, so that a failed report can be tried again.
    m_report->setEnabled(true);
    if (error.isEmpty()) {
        m_status->setText(tr("Report written: %1").arg(path));
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    } else {
        m_status->setText(tr("Cannot write the report: %1").arg(error));
    }
    m_status->setAccessibleDescription(m_status->text());
}

// Replaces m_records and the rows together, since the rows' indexes are valid only for the list
// they were made from. After a failed read the table is empty and the status gives the error.
void HistoryDialog::fill(const QList<FlashRecord> &records, const QString &error, bool today)
{
    m_records = records;
    m_model->removeRows(0, m_model->rowCount());
    for (qsizetype i = 0; i < records.size(); ++i) {
        const FlashRecord &r = records[i];
        QList<QStandardItem *> row;
        row << new QStandardItem(r.started.toLocalTime().toString(today ? QStringLiteral("HH:mm:ss")
                                                                        : QStringLiteral("yyyy-MM-dd HH:mm:ss")))
            << new QStandardItem(r.slotLabel.isEmpty() ? r.slot : r.slotLabel) << new QStandardItem(BoardText(r))
            << new QStandardItem(r.serialNumber ? QString::number(*r.serialNumber) : QString())
            << new QStandardItem(QString::number(r.attempt)) << new QStandardItem(OutcomeShown(r.outcome))
            << new QStandardItem(QString::number(r.seconds, 'f', 1));
        // Kept on the item itself, so the index stays with the row however the filter moves it.
        // Only this first column has it.
        row.first()->setData(int(i), Qt::UserRole);
        m_model->appendRow(row);
    }
    m_table->resizeColumnsToContents();
    // An error comes before any count, so a failed read is not shown as a day without records.
    m_status->setText(!error.isEmpty() ? tr("Cannot read the records: %1").arg(error)
                      : today          ? tr("Records today: %1").arg(records.size())
                                       : tr("Records: %1").arg(records.size()));
    m_status->setAccessibleDescription(m_status->text());
}

void HistoryDialog::showLog(const QModelIndex &index)
{
    // Any column can be activated, but only the time column's item holds the index, hence the step
    // to that sibling.
    const int at = m_filter->mapToSource(index).siblingAtColumn(TimeColumn).data(Qt::UserRole).toInt();
    if (at < 0 || at >= m_records.size())
        return;
    const FlashRecord &r = m_records[at];
    ShowLog(this, tr("Log: %1, attempt %2").arg(BoardText(r)).arg(r.attempt), LogInWindowLanguage(r));
}

// Retells the lines whose code word is known and leaves the others as they were recorded. It works
// on a copy, so the record passed in is not changed.
QString LogInWindowLanguage(const FlashRecord &record)
{
    const LanguageTexts english(Language::English);
    QList<RecordLogLine> lines = RecordLogLines(record.log);
    for (RecordLogLine &line : lines) {
        const std::optional<LogCode> code = LogCodeOfWord(line.code);
        if (!code)
            continue;
        const char *source = LogSource(*code);
        // The source text and its English translation are both passed as wordings to compare the
        // recorded line with.
        line.text =
            RetoldLogLine(*code, line.text, {QString::fromUtf8(source), english.translate(kLogContext, source)});
    }
    FlashRecord told = record;
    told.log = RecordLogText(lines);
    return LogText(told);
}

void ShowLog(QWidget *parent, const QString &title, const QString &text)
{
    // The empty caption is never seen: a single log gets no tab, and its view is then named "Log"
    // for accessibility.
    ShowLogs(parent, title, {{QString(), text}});
}

// logs must hold at least one entry, as Copy and Save take a view from the list without asking
// whether there is one.
void ShowLogs(QWidget *parent, const QString &title, const QList<std::pair<QString, QString>> &logs)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto *layout = new QVBoxLayout(&dialog);
    QList<QPlainTextEdit *> views;
    QTabWidget *tabs = logs.size() > 1 ? new QTabWidget(&dialog) : nullptr;
    for (const auto &[caption, text] : logs) {
        auto *view = new QPlainTextEdit(&dialog);
        view->setReadOnly(true);
        view->setAccessibleName(caption.isEmpty() ? QCoreApplication::translate("ShowLog", "Log") : caption);
        view->setPlainText(text);
        // Added in the same order as the tabs, so that a tab's index is also its view's index
        // here.
        views << view;
        if (tabs)
            tabs->addTab(view, caption);
        else
            layout->addWidget(view);
    }
    if (tabs)
        layout->addWidget(tabs);
    // Holds views by reference, which is sound because exec() below does not return until the
    // dialog is closed. Asked at each click, it gives the tab open at that moment.
    const auto shown = [&views, tabs] { return views.at(tabs ? tabs->currentIndex() : 0); };
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton *copy =
        buttons->addButton(QCoreApplication::translate("ShowLog", "&Copy"), QDialogButtonBox::ActionRole);
    copy->setAccessibleName(QCoreApplication::translate("ShowLog", "Copy"));
    QObject::connect(copy, &QPushButton::clicked, &dialog,
                     [shown] { QGuiApplication::clipboard()->setText(shown()->toPlainText()); });
    QPushButton *save =
        buttons->addButton(QCoreApplication::translate("ShowLog", "&Save…"), QDialogButtonBox::ActionRole);
    save->setAccessibleName(QCoreApplication::translate("ShowLog", "Save"));
    QObject::connect(save, &QPushButton::clicked, &dialog, [&dialog, shown] {
        const QString path = QFileDialog::getSaveFileName(
            &dialog, QCoreApplication::translate("ShowLog", "Save log"), QStringLiteral("log.txt"),
            QCoreApplication::translate("ShowLog", "Text files (*.txt);;All files (*)"));
        if (path.isEmpty())
            return;
        // As in the CSV export, an existing file is replaced only once everything is written. A
        // line end is added after the text.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(shown()->toPlainText().toUtf8() + '\n') < 0
            || !file.commit())
            QMessageBox::warning(
                &dialog, QCoreApplication::translate("ShowLog", "Save log"),
                QCoreApplication::translate("ShowLog", "cannot write %1: %2").arg(path, file.errorString()));
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(720, 440);
    dialog.exec();
}

} // namespace quillmar
