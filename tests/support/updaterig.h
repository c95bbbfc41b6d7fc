#pragma once

#include "bootsession.h"
#include "crc16.h"
#include "devicemodel.h"
#include "image.h"
#include "protocol.h"
#include "recordingoutputs.h"
#include "sequence.h"
#include "startaddress.h"
#include "virtualline.h"

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <vector>

namespace quillmar {

// An image of random bytes with its CRC; the same seed gives the same bytes.
inline Image MakeImage(quint32 size, quint32 seed = 7)
{
    Image image;
    QRandomGenerator rng(seed);
    for (quint32 i = 0; i < size; ++i)
        image.ImageBuffer[i] = quint8(rng.bounded(256));
    image.ImageSize = size;
    image.ImageCrc = Crc16(image.data(), size);
    return image;
}

inline QByteArray ImageBytes(const Image &image)
{
    return QByteArray(reinterpret_cast<const char *>(image.data()), qsizetype(image.ImageSize));
}

// One update's world in virtual time: the device model, the line to it, the
// outputs and the status bytes.
struct UpdateRig
{
    explicit UpdateRig(DeviceFaults faults = {}, DeviceTiming timing = {}, LineTiming lineTiming = {})
        : device(faults, timing), line(device), session(line, line, out, status, 0, lineTiming)
    {
    }

    UpdateOutcome run(const Image &image, quint32 address = kDefaultStartAddress)
    {
        return RunUpdate(session, image, address);
    }

    const std::vector<QByteArray> &requests() const { return line.writes(); }
    QList<QByteArray> sent(RequestCode code) const
    {
        QList<QByteArray> frames;
        for (const QByteArray &w : requests())
            if (RequestCode(quint8(w.at(2))) == code)
                frames << w;
        return frames;
    }
    int count(RequestCode code) const
    {
        return int(std::count_if(requests().begin(), requests().end(),
                                 [&](const QByteArray &w) { return RequestCode(quint8(w.at(2))) == code; }));
    }
    int polls() const { return count(RequestCode::GetStatus); }

    DeviceModel device;
    VirtualLine line;
    RecordingOutputs out;
    StatusBytes status;
    BootSession session;
};

// A device whose erasing, programming and checking take no time: the
// requests an update sends then depend on nothing real time decides (how many
// status polls a wait allows), so two runs, or two paces, send the same.
inline DeviceTiming InstantDevice()
{
    DeviceTiming t;
    t.eraseTime = std::chrono::milliseconds(0);
    t.commitTime = std::chrono::milliseconds(0);
    t.checkTime = std::chrono::milliseconds(0);
    return t;
}

} // namespace quillmar
