/*
 * Turns the command line's request and the adapters present into either a list to update or a
 * refusal with its message. A port outranks a serial number, and either one outranks --all, which
 * is read only when both are empty. The refusals list their candidates through the same line
 * format that --list extends.
 */
#include "adapterchoice.h"

#include "printable.h"

#include <QStringList>

namespace quillmar {

namespace {

QString Listing(const QList<AdapterPort> &adapters)
{
    QStringList lines;
    for (const AdapterPort &a : adapters)
        lines << QStringLiteral("  ") + AdapterLine(a);
    return lines.join(u'\n');
}

} // namespace

AdapterChoice ChooseAdapters(const QList<AdapterPort> &present, const AdapterRequest &request,
                             const std::function<QString(const QString &)> &resolve)
{
    if (!request.port.isEmpty()) {
        const QString device = resolve(request.port);
        for (const AdapterPort &a : present) {
            // Without the empty check, a name that resolves to nothing would match an adapter
            // whose systemLocation is empty.
            if (!device.isEmpty() && device == a.systemLocation)
                return {{a}, {}, {}};
        }
        // device may still be empty here, when resolve found nothing.
        return {{AdapterPort{request.port, device, {}, {}, {}}}, {}, {}};
    }

    if (!request.serial.isEmpty()) {
        QList<AdapterPort> matching;
        for (const AdapterPort &a : present) {
            if (a.serialNumber == request.serial)
                matching << a;
        }
        if (matching.isEmpty()) {
            QString why = QStringLiteral("no Zerlo adapter with serial number %1").arg(Printable(request.serial));
            if (!present.isEmpty())
                why += QStringLiteral("; present:\n") + Listing(present);
            return {{}, ExitStatus::Failed, why};
        }
        // Two adapters with one serial number are refused even with --all set. The last arg call
        // fills %2 and %3 in one pass, so a %3 inside the serial number stays as text.
        if (matching.size() > 1)
            return {{},
                    ExitStatus::Usage,
                    QStringLiteral("%1 Zerlo adapters share serial number %2; choose one with "
                                   "--port DEVICE:\n%3")
                        .arg(matching.size())
                        .arg(Printable(request.serial), Listing(matching))};
        return {matching, {}, {}};
    }

    // With two present and no --all, this falls through to the refusal.
    if (request.all || present.size() <= 1)
        return {present, {}, {}};

    return {{},
            ExitStatus::Usage,
            QStringLiteral("%1 Zerlo adapters present; choose one with --port DEVICE or --serial SN, "
                           "or update every one with --all:\n%2")
                .arg(present.size())
                .arg(Listing(present))};
}

// Empty fields keep their tabs, so columns never shift.
QString AdapterLine(const AdapterPort &adapter)
{
    return QStringList{Printable(adapter.systemLocation), Printable(adapter.byIdPath), Printable(adapter.serialNumber),
                       Printable(adapter.description)}
        .join(u'\t');
}

QString AdapterListLine(const AdapterPort &adapter, const QString &byPath)
{
    return AdapterLine(adapter) + u'\t' + Printable(byPath);
}

QString AdapterListHeader()
{
    return QStringLiteral("DEVICE\tBY-ID\tSERIAL\tDESCRIPTION\tBY-PATH");
}

} // namespace quillmar
