#include "historydialog.h"

#include "recordsrender.h"
#include "recordsstore.h"

#include <QClipboard>
#include <QCoreApplication>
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
      m_table(new QTableView(this))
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
    ShowLogs(parent, title, {{QString(), text}});
}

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
        views << view;
        if (tabs)
            tabs->addTab(view, caption);
        else
            layout->addWidget(view);
    }
    if (tabs)
        layout->addWidget(tabs);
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
