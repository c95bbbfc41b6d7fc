#include "historydialog.h"

#include "recordsrender.h"
#include "recordsstore.h"
#include "reportpage.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

namespace quillmar {

namespace {

enum Column { TimeColumn, SlotColumn, BoardColumn, AttemptColumn, OutcomeColumn, SecondsColumn, ColumnCount };

QString BoardText(const FlashRecord &r)
{
    return r.boardId.isEmpty() ? QStringLiteral("#%1").arg(r.boardNumber) : r.boardId;
}

} // namespace

HistoryDialog::HistoryDialog(const RecordsLocation &records, const QString &imageSha256, QWidget *parent)
    : QDialog(parent), m_status(new QLabel(this)), m_board(new QLineEdit(this)),
      m_model(new QStandardItemModel(0, ColumnCount, this)), m_filter(new QSortFilterProxyModel(this)),
      m_table(new QTableView(this)), m_location(records), m_report(new QPushButton(tr("&Report…"), this))
{
    setWindowTitle(tr("History: today"));
    auto *layout = new QVBoxLayout(this);
    m_board->setAccessibleName(tr("Board"));
    m_board->setPlaceholderText(tr("Board id or #number"));
    layout->addWidget(m_board);
    m_model->setHorizontalHeaderLabels(
        {tr("Time"), tr("Slot"), tr("Board"), tr("Attempt"), tr("Outcome"), tr("Seconds")});
    m_filter->setSourceModel(m_model);
    m_filter->setFilterKeyColumn(BoardColumn);
    m_filter->setFilterCaseSensitivity(Qt::CaseInsensitive);
    connect(m_board, &QLineEdit::textChanged, m_filter, &QSortFilterProxyModel::setFilterFixedString);
    m_table->setModel(m_filter);
    m_table->setAccessibleName(tr("Records"));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    connect(m_table, &QTableView::activated, this, &HistoryDialog::showLog);
    layout->addWidget(m_table, 1);
    m_status->setAccessibleName(tr("History status"));
    m_status->setText(tr("Reading the records…"));
    layout->addWidget(m_status);
    auto *close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_report->setAccessibleName(tr("Report"));
    m_report->setAutoDefault(false);
    close->addButton(m_report, QDialogButtonBox::ActionRole);
    connect(m_report, &QPushButton::clicked, this, &HistoryDialog::writeReport);
    layout->addWidget(close);
    resize(760, 480);

    RecordsFilter today;
    today.since = QDate::currentDate().startOfDay();
    today.imageSha256 = imageSha256;
    m_reader.reset(QThread::create([this, records, today] {
        QList<FlashRecord> found;
        QString error;
        RecordsStore store; // its own connection, on this thread
        if (store.openForReading(records, &error)) {
            if (auto history = store.history(today, &error))
                found = std::move(*history);
        }
        QMetaObject::invokeMethod(
            this, [this, found, error] { fill(found, error); }, Qt::QueuedConnection);
    }));
    m_reader->start();
}

HistoryDialog::~HistoryDialog()
{
    // The read is bounded by the store's own time limits.
    m_reader->wait();
    if (m_reportWriter)
        m_reportWriter->wait();
}

void HistoryDialog::writeReport()
{
    if (m_reportWriter && m_reportWriter->isRunning())
        return;
    m_report->setEnabled(false);
    m_status->setText(tr("Writing the report…"));
    m_status->setAccessibleDescription(m_status->text());
    const QDate today = QDate::currentDate();
    RecordsFilter week;
    week.since = DayStart(today.addDays(-6), DayClock::Local);
    const QString path = QDir(QFileInfo(DefaultRecordsPath()).absolutePath())
                             .filePath(QStringLiteral("reports/report-%1.html").arg(today.toString(Qt::ISODate)));
    m_reportWriter.reset(QThread::create([this, records = m_location, week, path] {
        QString error;
        RecordsStore store; // its own connection, on this thread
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
    m_report->setEnabled(true);
    if (error.isEmpty()) {
        m_status->setText(tr("Report written: %1").arg(path));
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    } else {
        m_status->setText(tr("Cannot write the report: %1").arg(error));
    }
    m_status->setAccessibleDescription(m_status->text());
}

void HistoryDialog::fill(const QList<FlashRecord> &records, const QString &error)
{
    m_records = records;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const FlashRecord &r = records[i];
        QList<QStandardItem *> row;
        row << new QStandardItem(r.started.toLocalTime().toString(QStringLiteral("HH:mm:ss")))
            << new QStandardItem(r.slotLabel.isEmpty() ? r.slot : r.slotLabel) << new QStandardItem(BoardText(r))
            << new QStandardItem(QString::number(r.attempt)) << new QStandardItem(r.outcome)
            << new QStandardItem(QString::number(r.seconds, 'f', 1));
        row.first()->setData(int(i), Qt::UserRole);
        m_model->appendRow(row);
    }
    m_table->resizeColumnsToContents();
    m_status->setText(error.isEmpty() ? tr("Records today: %1").arg(records.size())
                                      : tr("Cannot read the records: %1").arg(error));
    m_status->setAccessibleDescription(m_status->text());
}

void HistoryDialog::showLog(const QModelIndex &index)
{
    const int at = m_filter->mapToSource(index).siblingAtColumn(TimeColumn).data(Qt::UserRole).toInt();
    if (at < 0 || at >= m_records.size())
        return;
    const FlashRecord &r = m_records[at];
    ShowLog(this, tr("Log: %1, attempt %2").arg(BoardText(r)).arg(r.attempt), LogText(r));
}

void ShowLog(QWidget *parent, const QString &title, const QString &text)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto *layout = new QVBoxLayout(&dialog);
    auto *view = new QPlainTextEdit(&dialog);
    view->setReadOnly(true);
    view->setAccessibleName(QCoreApplication::translate("ShowLog", "Log"));
    view->setPlainText(text);
    layout->addWidget(view);
    auto *close = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(close, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(close);
    dialog.resize(640, 400);
    dialog.exec();
}

} // namespace quillmar
