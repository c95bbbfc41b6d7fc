#pragma once

#include "flashrecord.h"
#include "recordslocation.h"

#include <QDialog>
#include <QList>

#include <memory>

class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;
class QThread;

namespace quillmar {

// Today's records of one image, newest first, read on a thread of its own
// (a server that is slow to answer must not hold up the station); a row's
// log and cause open on Enter or a double click.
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

    QList<FlashRecord> m_records;
    QLabel *m_status;
    QLineEdit *m_board;
    QStandardItemModel *m_model;
    QSortFilterProxyModel *m_filter;
    QTableView *m_table;
    std::unique_ptr<QThread> m_reader;
};

// A log as the station shows it (a tile's last board, a record of the
// history): read-only text in a dialog of its own, until closed.
void ShowLog(QWidget *parent, const QString &title, const QString &text);
// Several logs, a tab each with its caption, with Copy and Save for the one
// in view.
void ShowLogs(QWidget *parent, const QString &title, const QList<std::pair<QString, QString>> &logs);

} // namespace quillmar
