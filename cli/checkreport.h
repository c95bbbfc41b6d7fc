#pragma once

#include "boardnumbers.h"
#include "imageformat.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillmar {

// One slot the run would update, and whether its adapter is there now.
struct SlotPresence
{
    QString name;   // the profile's label, else the port or serial number it is found by
    QString port;   // the adapter's port when present
    QString serial; // its USB serial number when present
    bool present = false;
};

// What a run would flash, as --check prints it.
struct CheckFacts
{
    QString path;
    ImageFormat format = ImageFormat::Bin;
    quint32 start = 0;
    quint32 bytes = 0;
    quint16 crc = 0;
    QString sha256;
    bool pinned = false;
    std::optional<NumberPlace> numbers;
    QString pool;
    bool profile = false; // the slotList are a profile's
    QList<SlotPresence> slotList;
};

// The banks the update sends the image in.
quint32 BankCount(quint32 bytes);

// One line a fact, for a person; every outside text Printable.
QStringList CheckLines(const CheckFacts &facts);
// The `check` event's fields.
QJsonObject CheckFields(const CheckFacts &facts);

} // namespace quillmar
