#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillmar {

// How a board's number is laid out in its flash.
struct NumberFormat
{
    enum class Kind { U32Le, U32Be, U64Le, Ascii };
    Kind kind = Kind::U32Le;
    int digits = 0; // Ascii only: decimal digits, zero-padded, 1 to kMaxDigits

    static constexpr int kMaxDigits = 20; // enough for any 64-bit number

    // Bytes it takes in the flash.
    int width() const;
    // The largest number it holds.
    quint64 max() const;

    bool operator==(const NumberFormat &) const = default;
};

// "u32le", "u32be", "u64le" or "ascii:N"; nullopt for anything else.
std::optional<NumberFormat> ParseNumberFormat(const QString &text);
// The form ParseNumberFormat reads.
QString NumberFormatWord(const NumberFormat &format);
// What --number-format takes, for its refusal and its help.
QString NumberFormatForms();

// The number's bytes; nullopt when it does not fit the format.
std::optional<QByteArray> EncodeNumber(const NumberFormat &format, quint64 number);

} // namespace quillmar
