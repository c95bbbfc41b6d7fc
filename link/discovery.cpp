/*
 * Finds serial ports by USB vendor and product id in Qt's port listing. One path copies the
 * listing into plain candidates and takes the first match; the other builds a full record for each
 * match, with its by-id link and decoded descriptor texts. Both hold a DeviceLookup from before
 * the listing until they return.
 */
#include "discovery.h"

#include "devicelookup.h"
#include "portpath.h"

#include <QSerialPortInfo>
#include <QStringDecoder>

namespace quillmar {

namespace {
constexpr QLatin1String kByIdDirectory("/dev/serial/by-id");
}

std::optional<QString> PickAdapterPort(const QList<PortCandidate> &ports, quint16 vendorId, quint16 productId)
{
    for (const PortCandidate &port : ports) {
        // An absent id compares unequal to every number, so a port without USB ids does not match
        // even when 0 is asked for.
        if (!port.name.isEmpty() && port.vendorId == vendorId && port.productId == productId)
            return port.name;
    }
    return std::nullopt;
}

bool FindAdapterPort(quint16 vendorId, quint16 productId, QString &portName)
{
    const DeviceLookup lookup;
    QList<PortCandidate> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        PortCandidate c{info.portName(), std::nullopt, std::nullopt};
        if (info.hasVendorIdentifier())
            c.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            c.productId = info.productIdentifier();
        ports << c;
    }
    const auto found = PickAdapterPort(ports, vendorId, productId);
    if (!found)
        return false;
    portName = *found;
    return true;
}

QString UsbDescriptorText(const QString &asListed)
{
    // Latin-1 maps bytes one to one onto U+0000 to U+00FF, so toLatin1() below gives the raw bytes
    // back: U+00C3 U+00A9 become C3 A9, which decode to U+00E9. A lone E9 is not UTF-8 and comes
    // back as listed.
    for (const QChar c : asListed) {
        if (c.unicode() > 0xFF)
            return asListed; // decoded already
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8(asListed.toLatin1());
    return utf8.hasError() ? asListed : decoded;
}

QList<AdapterPort> ListAdapterPorts(quint16 vendorId, quint16 productId)
{
    const DeviceLookup lookup;
    QList<AdapterPort> adapters;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.portName().isEmpty() || !info.hasVendorIdentifier() || !info.hasProductIdentifier()
            || info.vendorIdentifier() != vendorId || info.productIdentifier() != productId)
            continue;
        adapters << AdapterPort{info.portName(), info.systemLocation(),
                                FindLinkTo(kByIdDirectory, ResolvePortPath(info.systemLocation())),
                                UsbDescriptorText(info.serialNumber()), UsbDescriptorText(info.description())};
    }
    return adapters;
}

} // namespace quillmar
