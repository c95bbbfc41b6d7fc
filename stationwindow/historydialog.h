#pragma once

#include "flashrecord.h"
#include "recordslocation.h"

#include <QDialog>
#include <QList>

#include <memory>

class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;
class QThread;

namespace quillmar {

// One image's records of a range of local days (today at first), newest first, read on a thread of its own
// (a server that is slow to answer must not hold up the station); a row's
// log and cause open on Enter or a double click. Report… writes the report
// page of the store's last seven local days, every station's and image's, on
// a thread too, and opens it in the desktop's browser.
class HistoryDialog : public QDialog
{
    Q_OBJECT

public:
    HistoryDialog(const RecordsLocation &records, const QString &imageSha256, QWidget *parent = nullptr);
    ~HistoryDialog() override;
    HistoryDialog(const HistoryDialog &) = delete;
    HistoryDialog &operator=(const HistoryDialog &) = delete;

private:
    void read(const RecordsLocation &records, const QString &imageSha256);
    // today: the range is today alone, so the times need no date.
    void fill(const QList<FlashRecord> &records, const QString &error, bool today);
    void exportCsv();
    void showLog(const QModelIndex &index);
    void writeReport();
    void reportWritten(const QString &path, const QString &error);

    QList<FlashRecord> m_records;
    QDateEdit *m_from = nullptr;
    QDateEdit *m_to = nullptr;
    int m_read = 0; // the read whose answer is shown
    QLabel *m_status;
    QLineEdit *m_board;
    QStandardItemModel *m_model;
    QSortFilterProxyModel *m_filter;
    QTableView *m_table;
    RecordsLocation m_location;
    QPushButton *m_report;
    std::unique_ptr<QThread> m_reader;
    std::unique_ptr<QThread> m_reportWriter;
};

// A log as the station shows it (a tile's last board, a record of the
// history): read-only text in a dialog of its own, until closed.
void ShowLog(QWidget *parent, const QString &title, const QString &text);
// A record's log as History shows it, in the window's language whichever the
// station that wrote it spoke: a line kept with its code is told again, one
// from before codes were kept shows as written.
QString LogInWindowLanguage(const FlashRecord &record);
// Several logs, a tab each with its caption, with Copy and Save for the one
// in view.
void ShowLogs(QWidget *parent, const QString &title, const QList<std::pair<QString, QString>> &logs);

} // namespace quillmar
