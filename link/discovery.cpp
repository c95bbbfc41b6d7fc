#include "discovery.h"

#include "portdiagnosis.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

namespace quillmar {

namespace {
constexpr QLatin1String kDeviceDirectory("/dev/");
constexpr QLatin1String kByIdDirectory("/dev/serial/by-id");
} // namespace

std::optional<QString> PickAdapterPort(const QList<PortCandidate> &ports, quint16 vendorId, quint16 productId)
{
    for (const PortCandidate &port : ports) {
        if (!port.name.isEmpty() && port.vendorId == vendorId && port.productId == productId)
            return port.name;
    }
    return std::nullopt;
}

bool FindAdapterPort(quint16 vendorId, quint16 productId, QString &portName)
{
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

QList<AdapterPort> ListAdapterPorts(quint16 vendorId, quint16 productId)
{
    QList<AdapterPort> adapters;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.portName().isEmpty() || !info.hasVendorIdentifier() || !info.hasProductIdentifier()
            || info.vendorIdentifier() != vendorId || info.productIdentifier() != productId)
            continue;
        adapters << AdapterPort{info.portName(), info.systemLocation(),
                                FindLinkTo(kByIdDirectory, ResolvePortPath(info.systemLocation())),
                                info.serialNumber(), info.description()};
    }
    return adapters;
}

QString ResolvePortPath(const QString &nameOrPath)
{
    if (nameOrPath.isEmpty())
        return QString();
    const QString path = nameOrPath.contains(u'/') ? nameOrPath : QString(kDeviceDirectory + nameOrPath);
    // Empty for a missing file and for a link that leads nowhere.
    return QFileInfo(path).canonicalFilePath();
}

QString FindLinkTo(const QString &directory, const QString &devicePath)
{
    if (devicePath.isEmpty())
        return QString();
    const QDir dir(directory);
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (entry.canonicalFilePath() == devicePath)
            return dir.filePath(entry.fileName());
    }
    return QString();
}

QString ExplainPortFailure(const QString &nameOrPath)
{
    return PortDiagnosis().explainFailure(nameOrPath);
}

QString ModemManagerWarning(const QString &nameOrPath)
{
    return PortDiagnosis().modemManagerWarning(nameOrPath);
}

} // namespace quillmar
