/*
 * Packs the bytes into an Image with their size and CRC, then runs the update sequence against a
 * device model over a virtual line. That one line object fills the session's first two parameters
 * and also keeps the clock.
 */
#include "virtualupdate.h"

#include "crc16.h"
#include "image.h"
#include "outputs.h"
#include "sequence.h"
#include "silentoutputs.h"
#include "virtualline.h"

#include <cstring>

namespace quillmar {

namespace {

constexpr quint32 kStartAddress = 0x0800C800;

} // namespace

VirtualUpdate RunVirtualUpdate(const QByteArray &bytes, const DeviceTiming &device, const LineTiming &line)
{
    Image image;
    image.ImageSize = quint32(bytes.size());
    std::memcpy(image.ImageBuffer.get(), bytes.constData(), image.ImageSize);
    image.ImageCrc = Crc16(image.data(), image.ImageSize);

    DeviceModel model({}, device);
    VirtualLine wire(model);
    SilentOutputs out;
    StatusBytes status;
    BootSession session(wire, wire, out, status, 0, line);
    VirtualUpdate result;
    result.outcome = RunUpdate(session, image, kStartAddress);
    // Both times are read after RunUpdate() returns, so they cover the whole update.
    result.slept = wire.slept();
    result.elapsed = wire.now();
    return result;
}

} // namespace quillmar
