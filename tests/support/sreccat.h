#pragma once

#include "imageformat.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <map>
#include <variant>

namespace sreccat {

// srec_cat's reading of a record text: its exit, its complaints, and the data
// laid out from the lowest address with 0xFF in the gaps (as ours does).
struct Reference
{
    bool accepted = false;
    QByteArray complaints;
    quint32 address = 0;
    QByteArray bytes;
};

inline Reference ReadWithSrecCat(const QString &srecCat, const QString &path, quillmar::ImageFormat format)
{
    QProcess p;
    p.start(srecCat,
            {path, format == quillmar::ImageFormat::IntelHex ? QStringLiteral("-intel") : QStringLiteral("-motorola"),
             QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("-ascii-hex")});
    p.waitForFinished(30000);
    Reference r;
    r.accepted = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    r.complaints = p.readAllStandardError();
    // Its ascii-hex output: "$A<address>," before each block, then bytes as two digits.
    std::map<quint64, char> cells;
    quint64 at = 0;
    for (const QByteArray &token : p.readAllStandardOutput().simplified().split(' ')) {
        QByteArray t = token;
        t.replace('\x02', "").replace('\x03', "");
        if (t.startsWith("$A"))
            at = t.mid(2).chopped(1).toULongLong(nullptr, 16);
        else if (t.size() == 2)
            cells[at++] = char(t.toUInt(nullptr, 16));
    }
    if (!cells.empty()) {
        r.address = quint32(cells.begin()->first);
        r.bytes = QByteArray(qsizetype(cells.rbegin()->first - cells.begin()->first + 1), char(0xFF));
        for (const auto &[address, byte] : cells)
            r.bytes[qsizetype(address - r.address)] = byte;
    }
    return r;
}

// Why ours and srec_cat read a text differently; empty when they agree. Ours
// may refuse what srec_cat accepts without a word only where it is stricter on
// purpose: a record wrapping past offset 0xFFFF, a span beyond the storage, no
// data, and text after the last record (srec_cat drops a last line without its
// line end unseen).
inline QString Disagreement(const quillmar::ConversionResult &ours, const Reference &ref)
{
    if (const auto *image = std::get_if<quillmar::ConvertedImage>(&ours)) {
        if (!ref.accepted)
            return QStringLiteral("srec_cat refuses: ") + QString::fromUtf8(ref.complaints);
        if (ref.address != image->address || ref.bytes != image->bytes)
            return QStringLiteral("srec_cat reads %1 bytes at 0x%2, ours %3 at 0x%4")
                .arg(ref.bytes.size())
                .arg(ref.address, 0, 16)
                .arg(image->bytes.size())
                .arg(image->address, 0, 16);
        return {};
    }
    if (!ref.accepted || !ref.complaints.isEmpty())
        return {};
    const QString message = std::get<quillmar::FormatError>(ours).describe(QStringLiteral("text"));
    for (const char *stricter : {"past offset 0xFFFF", "data spans", "no data records", "text after the"})
        if (message.contains(QLatin1String(stricter)))
            return {};
    return QStringLiteral("only srec_cat accepts; ours: ") + message;
}

} // namespace sreccat
