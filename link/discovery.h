#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace quillmar {

// The Zerlo adapter's USB identifiers (the chip maker's virtual COM port).
constexpr quint16 kAdapterVendorId = 0x0483;
constexpr quint16 kAdapterProductId = 0x5740;

// A serial port as the system lists it, reduced to what the search needs.
struct PortCandidate
{
    QString name;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
};

// The first candidate, in the order given, with these identifiers and a name.
std::optional<QString> PickAdapterPort(const QList<PortCandidate> &ports, quint16 vendorId, quint16 productId);

// Looks through the serial ports present now. On success sets portName (for
// example ttyACM0) and returns true; otherwise leaves portName as it was.
bool FindAdapterPort(quint16 vendorId, quint16 productId, QString &portName);

// A USB descriptor string as Qt's port listing gives it (its bytes taken as
// Latin-1) decoded as the UTF-8 it is; kept as it is when it is not UTF-8.
QString UsbDescriptorText(const QString &asListed);

// An adapter present now, with the names a user may know it by.
struct AdapterPort
{
    QString portName;       // ttyACM0
    QString systemLocation; // /dev/ttyACM0
    QString byIdPath;       // /dev/serial/by-id/..., empty when there is none
    QString serialNumber;   // USB serial number, may be empty
    QString description;    // USB product string
};

// Present ports with these USB ids, in enumeration order.
QList<AdapterPort> ListAdapterPorts(quint16 vendorId = kAdapterVendorId, quint16 productId = kAdapterProductId);

} // namespace quillmar
