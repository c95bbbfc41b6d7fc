#pragma once

#include "wallclock.h"

#include <QString>
#include <QThread>

namespace quillmar {

class Outputs;
struct Image;
struct StatusBytes;

// The update worker: one update on its own thread, after which the object
// deletes itself. The image, the start address, the status bytes and the port
// name belong to the window, which leaves them alone while the thread runs.
class loader : public QThread
{
    Q_OBJECT

public:
    loader(const Image &image, const quint32 &startAddress, Outputs &out, StatusBytes &status, QString &portName,
           QObject *parent = nullptr);

    // Calls the update off from any thread: its next wait ends it, the port
    // is closed and nothing more is logged.
    void cancel();

    quint8 Command = 0; // 3: run an update; 0: nothing left to do
    quint8 Target = 0;  // byte 1 of every request; no front end sets it

protected:
    void run() override;
    void Execute();

private:
    const Image &m_image;
    const quint32 &m_startAddress;
    Outputs &m_out;
    StatusBytes &m_status;
    QString &m_portName;
    WallClock m_clock;
};

} // namespace quillmar
