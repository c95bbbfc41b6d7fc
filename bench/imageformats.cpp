// Converting a full 2 MiB image written as Intel HEX and as S-records (16 data
// bytes a record, as most tools write them): best time of several runs and the
// peak resident memory, with srec_cat's time on the same file beside it when
// it is installed.
//
// Exits non-zero if a conversion does not give back the image.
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

} // namespace

int main()
{
    QByteArray image(Image::kCapacity, Qt::Uninitialized);
    QRandomGenerator rng(7);
    for (char &c : image)
        c = char(rng.bounded(256));

    const bool ok = Measure("Intel HEX", AsIntelHex(image), image, ParseIntelHex, "-intel")
                 && Measure("S-record", AsSRecord(image), image, ParseSRecord, "-motorola");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %ld MiB (both texts and images held)\n", usage.ru_maxrss / 1024);
    return ok ? 0 : 1;
}
