// Converting a full 2 MiB image written as Intel HEX and as S-records (16 data
// bytes a record, as most tools write them) and laid out from an ELF file
// (code in flash, initialised data loaded from flash into RAM): best time of
// several runs and the peak resident memory, with srec_cat's and objcopy's
// time on the same file beside them when they are installed.
//
// Exits non-zero if a conversion does not give back the image.
#include "elffixture.h"
#include "elfimage.h"
#include "image.h"
#include "intelhex.h"
#include "motorolasrecord.h"
#include "recordwriter.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

using namespace quillmar;

namespace {

constexpr quint32 kBase = 0x08000000;

QByteArray AsIntelHex(const QByteArray &image)
{
    QByteArray text;
    for (qsizetype i = 0; i < image.size(); i += 16) {
        const quint32 at = kBase + quint32(i);
        if ((at & 0xFFFF) == 0)
            text += recordwriter::IhexBase(4, quint16(at >> 16)) + "\r\n";
        text += recordwriter::Ihex(0, quint16(at), QByteArrayView(image).sliced(i, 16)) + "\r\n";
    }
    return text + recordwriter::IhexEnd() + "\r\n";
}

QByteArray AsSRecord(const QByteArray &image)
{
    QByteArray text;
    for (qsizetype i = 0; i < image.size(); i += 16)
        text += recordwriter::Srec(3, kBase + quint32(i), 4, QByteArrayView(image).sliced(i, 16)) + "\r\n";
    return text + recordwriter::Srec(7, kBase, 4, {}) + "\r\n";
}

bool Measure(const char *name, const QByteArray &text, const QByteArray &image,
             ConversionResult (*parse)(QByteArrayView), const char *srecCatFormat)
{
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        const ConversionResult result = parse(text);
        best = std::min(best, double(t.nsecsElapsed()) / 1e6);
        const auto *converted = std::get_if<ConvertedImage>(&result);
        if (!converted || converted->address != kBase || converted->bytes != image) {
            std::printf("%s: conversion differs\n", name);
            return false;
        }
    }
    std::printf("%-10s %8.1f MB of text: %7.1f ms", name, double(text.size()) / 1e6, best);

    const QString srecCat = QStandardPaths::findExecutable(QStringLiteral("srec_cat"));
    if (!srecCat.isEmpty()) {
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("in")));
        f.open(QIODevice::WriteOnly);
        f.write(text);
        f.close();
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.setStandardErrorFile(QProcess::nullDevice()); // its note that the S-records have no header
        p.start(srecCat, {f.fileName(), QString::fromLatin1(srecCatFormat), QStringLiteral("-o"),
                          dir.filePath(QStringLiteral("out")), QStringLiteral("-binary")});
        p.waitForFinished(60000);
        std::printf("   (srec_cat to binary: %.1f ms)", double(t.nsecsElapsed()) / 1e6);
    }
    std::printf("\n");
    return true;
}

// The image as a linker leaves it: all but the last 4 KiB in .text behind the
// headers' segment, the rest in .data, in RAM at 0x20000000 and loaded from
// flash right after .text.
QByteArray AsElf(const QByteArray &image)
{
    constexpr quint32 kHeaders = 0x1000;
    constexpr quint32 kData = 4096;
    const quint32 text = quint32(image.size()) - kData;
    elffixture::Elf32BigEndian f;
    f.sections = {{".text", 1, 6, kBase, kHeaders, image.left(text), 0},
                  {".data", 1, 3, 0x20000000, kHeaders + text, image.mid(text), 0}};
    f.segments = {{1, 0, kBase - kHeaders, kBase - kHeaders, kHeaders + text, kHeaders + text},
                  {1, kHeaders + text, 0x20000000, kBase + text, kData, kData}};
    return f.build();
}

bool MeasureElf(const QByteArray &file, const QByteArray &image)
{
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        const ElfReading result = ReadElfImage(file);
        best = std::min(best, double(t.nsecsElapsed()) / 1e6);
        const auto *read = std::get_if<ElfImage>(&result);
        if (!read || read->image.address != kBase || read->image.bytes != image) {
            std::printf("ELF: layout differs\n");
            return false;
        }
    }
    std::printf("%-10s %8.1f MB of file: %7.1f ms", "ELF", double(file.size()) / 1e6, best);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("in.elf"));
    elffixture::WriteFile(path, file);
    QElapsedTimer t;
    t.start();
    const auto objcopy = elffixture::ObjcopyBinary(path);
    if (objcopy) {
        std::printf("   (objcopy -O binary: %.1f ms)", double(t.nsecsElapsed()) / 1e6);
        if (*objcopy != image) {
            std::printf("\nELF: objcopy lays it out differently\n");
            return false;
        }
    }
    std::printf("\n");
    return true;
}

} // namespace

int main()
{
    QByteArray image(Image::kCapacity, Qt::Uninitialized);
    QRandomGenerator rng(7);
    for (char &c : image)
        c = char(rng.bounded(256));

    const bool ok = Measure("Intel HEX", AsIntelHex(image), image, ParseIntelHex, "-intel")
                 && Measure("S-record", AsSRecord(image), image, ParseSRecord, "-motorola")
                 && MeasureElf(AsElf(image), image);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %ld MiB (every text, file and image held)\n", usage.ru_maxrss / 1024);
    return ok ? 0 : 1;
}
