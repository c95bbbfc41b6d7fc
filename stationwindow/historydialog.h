#pragma once

#include "flashrecord.h"
#include "recordslocation.h"

#include <QDialog>
#include <QList>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;
class QThread;

namespace quillmar {

// Today's records of one image, newest first, read on a thread of its own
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
    void fill(const QList<FlashRecord> &records, const QString &error);
    void showLog(const QModelIndex &index);
    void writeReport();
    void reportWritten(const QString &path, const QString &error);

    QList<FlashRecord> m_records;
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

} // namespace quillmar
