// The record parsers on arbitrary text, and the ELF reader on arbitrary
// bytes. Always checked: no crash, an accepted image within the storage and
// the address space, a refusal with a reason (for a record text, pointing at
// a line of the text), format detection consistent with the parsers, and an
// accepted record text written back out (in both formats) reading back the
// same.
// With QUILLMAR_FUZZ_SREC_CAT=<path to srec_cat> every input is also read by
// srec_cat and must read the same (one process per input: about 50 inputs a
// second, for a longer hunt).

#include "elfimage.h"
#include "image.h"
#include "imageformat.h"
#include "intelhex.h"
#include "motorolasrecord.h"
#include "recordwriter.h"
#include "sreccat.h"

#include <QFile>
#include <QTemporaryFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace quillmar;

namespace {

// Above this the written-back text costs more than the input is worth.
constexpr qsizetype kRoundTripLimit = 64 * 1024;

[[noreturn]] void Fail(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "%s %s\n", what, qUtf8Printable(detail));
    __builtin_trap();
}

QByteArray AsIntelHex(const ConvertedImage &image)
{
    QByteArray text;
    qint64 base = -1;
    for (qsizetype i = 0; i < image.bytes.size();) {
        const quint64 at = quint64(image.address) + quint64(i);
        if (qint64(at >> 16) != base) {
            base = qint64(at >> 16);
            text += recordwriter::IhexBase(4, quint16(base)) + '\n';
        }
        // Within the 64 KiB segment, so no record wraps its offset.
        const qsizetype n = std::min<qsizetype>({16, image.bytes.size() - i, qsizetype(0x10000 - (at & 0xFFFF))});
        text += recordwriter::Ihex(0, quint16(at), QByteArrayView(image.bytes).sliced(i, n)) + '\n';
        i += n;
    }
    return text + recordwriter::IhexEnd() + '\n';
}

QByteArray AsSRecord(const ConvertedImage &image)
{
    QByteArray text;
    for (qsizetype i = 0; i < image.bytes.size(); i += 16) {
        const qsizetype n = std::min<qsizetype>(16, image.bytes.size() - i);
        text += recordwriter::Srec(3, image.address + quint32(i), 4, QByteArrayView(image.bytes).sliced(i, n)) + '\n';
    }
    return text + recordwriter::Srec(7, 0, 4, {}) + '\n';
}

void RoundTrip(const ConvertedImage &image, ConversionResult (*parse)(QByteArrayView), const QByteArray &text)
{
    const ConversionResult again = parse(text);
    const auto *back = std::get_if<ConvertedImage>(&again);
    if (!back)
        Fail("written back, refused:", std::get<FormatError>(again).describe(QStringLiteral("text")));
    if (back->address != image.address || back->bytes != image.bytes)
        Fail("written back, reads differently");
}

void CompareWithSrecCat(const QByteArray &text, ImageFormat format, const ConversionResult &ours)
{
    const QByteArray srecCat = qgetenv("QUILLMAR_FUZZ_SREC_CAT");
    if (srecCat.isEmpty())
        return;
    QTemporaryFile file;
    if (!file.open() || file.write(text) != text.size() || !file.flush())
        Fail("cannot write a temporary file");
    const sreccat::Reference ref = sreccat::ReadWithSrecCat(QString::fromLocal8Bit(srecCat), file.fileName(), format);
    const QString why = sreccat::Disagreement(ours, ref);
    if (!why.isEmpty())
        Fail("srec_cat disagrees:", why);
}

// The file's reading: its core parsed (a byte-order mark, blank lines and
// padding around it cut off), each refusal inside the text, and never a
// detection the reading refuses. A text the strict reader takes reads the same.
void CheckFileReading(const QByteArray &text, ImageFormat format, const ConversionResult &strict)
{
    const ConversionResult result = ConvertRecordText(format, text);
    if (const auto *error = std::get_if<FormatError>(&result)) {
        if (error->message.isEmpty() || error->line < 0 || error->line > text.count('\n') + 1)
            Fail("file refusal without a reason or outside the text:", error->describe(QStringLiteral("text")));
        if (DetectImageFormat(text) == format)
            Fail("detected as a format it does not parse as");
        if (std::holds_alternative<ConvertedImage>(strict))
            Fail("taken strictly, refused as a file");
        return;
    }
    const auto *taken = std::get_if<ConvertedImage>(&strict);
    const auto &image = std::get<ConvertedImage>(result);
    if (taken && (taken->address != image.address || taken->bytes != image.bytes))
        Fail("reads differently as a file");
    if (RecordTextCandidate(text) != format)
        Fail("parses as a file, but is not its format's candidate");
}

void Check(const QByteArray &text, ImageFormat format, ConversionResult (*parse)(QByteArrayView))
{
    const ConversionResult result = parse(text);
    CheckFileReading(text, format, result);
    if (const auto *error = std::get_if<FormatError>(&result)) {
        if (error->message.isEmpty() || error->line < 0 || error->line > text.count('\n') + 1)
            Fail("refusal without a reason or outside the text:", error->describe(QStringLiteral("text")));
    } else {
        const ConvertedImage &image = std::get<ConvertedImage>(result);
        if (image.bytes.isEmpty() || image.bytes.size() > qsizetype(Image::kCapacity)
            || quint64(image.address) + quint64(image.bytes.size()) > (quint64(1) << 32))
            Fail("image outside the storage or the address space");
        if (image.bytes.size() <= kRoundTripLimit) {
            RoundTrip(image, ParseIntelHex, AsIntelHex(image));
            RoundTrip(image, ParseSRecord, AsSRecord(image));
        }
    }
    CompareWithSrecCat(text, format, result);
}

void CheckElf(const QByteArray &content)
{
    const ElfReading reading = ReadElfImage(content);
    if (const auto *error = std::get_if<FormatError>(&reading)) {
        if (error->message.isEmpty() || error->line != 0)
            Fail("ELF refusal without a reason, or with a line:", error->describe(QStringLiteral("file")));
        return;
    }
    const ConvertedImage &image = std::get<ElfImage>(reading).image;
    if (image.bytes.isEmpty() || image.bytes.size() > qsizetype(Image::kCapacity)
        || quint64(image.address) + quint64(image.bytes.size()) > (quint64(1) << 32))
        Fail("ELF image outside the storage or the address space");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    Check(text, ImageFormat::IntelHex, ParseIntelHex);
    Check(text, ImageFormat::SRecord, ParseSRecord);
    CheckElf(text);
    return 0;
}

// Undefined behaviour fails the input like a crash; UBSAN_OPTIONS can still
// suppress a known report.
extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
