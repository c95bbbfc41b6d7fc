#include "discovery.h"

#include "portdiagnosis.h"

#include <QDir>
#include <QFile>
#include <QSerialPortInfo>
#include <QStringDecoder>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmar {

namespace {
constexpr QLatin1String kDeviceDirectory("/dev/");
constexpr QLatin1String kByIdDirectory("/dev/serial/by-id");
// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// The target of a symbolic link as stored, or an empty string when path is no link.
QString readLink(const QString &path)
{
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    return n > 0 && n < target.size() ? QFile::decodeName(target.left(n)) : QString();
}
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

QString UsbDescriptorText(const QString &asListed)
{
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

QString FollowLinks(const QString &nameOrPath, bool *exists)
{
    // Component by component with lstat and readlink rather than realpath():
    // umockdev's test beds, where the adapter is simulated, answer lstat and
    // readlink for their device nodes but crash in realpath.
    if (exists)
        *exists = false;
    if (nameOrPath.isEmpty())
        return QString();
    const QString path = nameOrPath.contains(u'/') ? nameOrPath : QString(kDeviceDirectory + nameOrPath);
    // ".." is taken after the links before it are followed, as the kernel does.
    QStringList pending =
        (path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path).split(u'/', Qt::SkipEmptyParts);
    QString reached;
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            reached.truncate(std::max<qsizetype>(reached.lastIndexOf(u'/'), 0));
            continue;
        }
        QString next = reached + u'/' + part;
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(next).constData(), &st) != 0) {
            pending.prepend(part);
            return reached + u'/' + pending.join(u'/');
        }
        if (!S_ISLNK(st.st_mode)) {
            reached = std::move(next);
            continue;
        }
        const QString target = readLink(next);
        if (target.isEmpty() || ++hops > kMaxLinkHops)
            return next;
        if (target.startsWith(u'/'))
            reached.clear();
        pending = target.split(u'/', Qt::SkipEmptyParts) + pending;
    }
    if (exists)
        *exists = true;
    return reached.isEmpty() ? QStringLiteral("/") : reached;
}

QString ResolvePortPath(const QString &nameOrPath)
{
    bool exists = false;
    const QString device = FollowLinks(nameOrPath, &exists);
    return exists ? device : QString();
}

QString FindLinkTo(const QString &directory, const QString &devicePath)
{
    if (devicePath.isEmpty())
        return QString();
    const QDir dir(directory);
    for (const QString &entry : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (ResolvePortPath(dir.filePath(entry)) == devicePath)
            return dir.filePath(entry);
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
