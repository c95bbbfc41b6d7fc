#pragma once

#include "image.h"
#include "outputs.h"
#include "protocol.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QWidget>

#include <functional>

class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillmar {

class loader;

// The application's name, the window's caption and every error box's.
inline QString ApplicationTitle()
{
    return QStringLiteral("Quillmar");
}

// The standard error box: the application's caption, the error icon, one OK
// button.
void ShowErrorBox(const QString &message, QWidget *owner = nullptr);

// The one window. Its outputs may be called from the window thread or from
// the update worker; the worker's calls run here, in order, and the worker
// waits for each. Once the window is closed they do nothing.
class TForm1 : public QWidget, public Outputs
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    void LogLine(const LogMessage &message) override;
    void setMaximum(qint32 maximum) override;
    void setPosition(qint32 position) override;
    void advance(qint32 n) override;

    // Where Open gets its path; an empty path means the operator cancelled.
    // Runs OpenDialog1 unless replaced.
    void setImageChooser(std::function<QString()> chooser);

    // Lets the running worker end, answering its calls meanwhile. False when
    // it is still running at the deadline.
    bool waitForWorker(QDeadlineTimer deadline);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCreate();
    void Button3Click();
    void Button6Click();
    void workerFinished();

    QString runOpenDialog();
    // Runs work here: directly on the window thread, as a blocking call from
    // any other.
    void onWindowThread(const std::function<void()> &work);
    void appendLine(const QString &text);
    void showProgress();
    void stopWorker();

    QLabel *Label3;
    QLineEdit *Edit1;
    QPushButton *Button3;
    QPushButton *Button6;
    QPlainTextEdit *Memo1;
    QProgressBar *ProgressBar1;
    QFileDialog *OpenDialog1 = nullptr; // only while Open runs

    std::function<QString()> m_chooseImage;
    ProgressState m_progress;
    bool m_closed = false;

    // What the worker uses; nothing here changes while it runs.
    Image m_image;
    quint32 StartAddress = 0;
    StatusBytes m_status;
    QString PortName;
    QPointer<loader> m_worker;
};

} // namespace quillmar
