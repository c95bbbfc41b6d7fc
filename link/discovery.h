#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace quillmar {

// The Zerlo adapter's USB identifiers (the chip maker's virtual COM port).
constexpr quint16 AdapterVendorId = 0x0483;
constexpr quint16 AdapterProductId = 0x5740;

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
QList<AdapterPort> ListAdapterPorts(quint16 vendorId = AdapterVendorId, quint16 productId = AdapterProductId);

// Where nameOrPath leads once every link on the way is followed (a link in a
// directory part too, and relative targets), as an absolute clean path. Sets
// *exists to whether that path is there; when it is not, the path returned is
// how far the links lead, with the missing part appended.
QString FollowLinks(const QString &nameOrPath, bool *exists = nullptr);

// The real device behind a path or link (/dev/serial/by-id/... -> /dev/ttyACM0); a bare name
// (ttyACM0) stands for /dev/ttyACM0. Empty when it does not exist.
QString ResolvePortPath(const QString &nameOrPath);

// The entry of directory that leads to devicePath (as ResolvePortPath gives it), by name in
// directory order; empty when there is none.
QString FindLinkTo(const QString &directory, const QString &devicePath);

// Why a port could not be opened, as one line for stderr (English): missing device, no
// permission (pointing to the udev rule / dialout group), held by another process (PID when
// known); empty when no cause can be told.
QString ExplainPortFailure(const QString &nameOrPath);

// A warning line when ModemManager runs and may probe this port; empty otherwise.
QString ModemManagerWarning(const QString &nameOrPath);

} // namespace quillmar
