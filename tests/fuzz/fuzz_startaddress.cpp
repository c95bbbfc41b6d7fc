// ParseStartAddress against a second, separately written reading of the same
// rules; any disagreement aborts.

#include "startaddress.h"

#include <QString>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

using namespace quillmar;

namespace {

bool AllOf(std::string_view s, bool (*pred)(char))
{
    for (char c : s)
        if (!pred(c))
            return false;
    return true;
}

bool IsDec(char c)
{
    return c >= '0' && c <= '9';
}
bool IsHex(char c)
{
    return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view DropLeadingZeros(std::string_view digits)
{
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    return digits;
}

std::optional<std::uint64_t> Number(std::string_view digits, int base, std::size_t maxLength)
{
    digits = DropLeadingZeros(digits);
    if (digits.size() > maxLength)
        return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

// Works on code units; anything outside ASCII can only ever be refused, so
// the text is narrowed to bytes first.
std::optional<quint32> Reference(const QString &text)
{
    std::size_t i = 0;
    const std::size_t n = std::size_t(text.size());
    while (i < n && text.at(qsizetype(i)).unicode() == 0x20)
        ++i;
    std::string ascii;
    for (; i < n; ++i) {
        const char16_t u = text.at(qsizetype(i)).unicode();
        if (u >= 0x80)
            return std::nullopt;
        ascii.push_back(char(u));
    }
    std::string_view s = ascii;

    std::size_t prefix = 0;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        prefix = 2;
    else if (!s.empty() && (s[0] == '$' || s[0] == 'x' || s[0] == 'X'))
        prefix = 1;
    if (prefix) {
        const std::string_view digits = s.substr(prefix);
        if (digits.empty() || !AllOf(digits, IsHex))
            return std::nullopt;
        const auto v = Number(digits, 16, 8);
        if (!v || *v > 0xFFFFFFFFull)
            return std::nullopt;
        return quint32(*v);
    }

    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !AllOf(s, IsDec))
        return std::nullopt;
    const auto v = Number(s, 10, 10);
    if (!v)
        return std::nullopt;
    const std::int64_t signedValue = negative ? -std::int64_t(*v) : std::int64_t(*v);
    if (signedValue < INT32_MIN || signedValue > INT32_MAX)
        return std::nullopt;
    return quint32(std::uint32_t(std::int32_t(signedValue)));
}

void Check(const QString &text)
{
    const std::optional<quint32> got = ParseStartAddress(text);
    const std::optional<quint32> want = Reference(text);
    if (got != want) {
        std::fprintf(stderr, "text %s: parsed %s%08x, reference %s%08x\n", qUtf8Printable(text), got ? "" : "refused ",
                     got.value_or(0), want ? "" : "refused ", want.value_or(0));
        __builtin_trap();
    }
    // Whatever is shown for an accepted address must read back the same.
    if (got && ParseStartAddress(FormatStartAddress(*got)) != got)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    // Raw code units reach characters UTF-8 decoding never yields (lone
    // surrogates, embedded NULs) and spaces next to them.
    QString units(qsizetype(size / 2), Qt::Uninitialized);
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units[qsizetype(i / 2)] = QChar(char16_t(data[i] | (data[i + 1] << 8)));
    Check(units);
    return 0;
}

// Undefined behaviour fails the input like a crash; UBSAN_OPTIONS can still
// suppress a known report.
extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
