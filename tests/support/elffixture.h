#pragma once

// ELF files for the tests, made at test time: linked by the host's gcc and ld
// as a firmware build links, or written field by field (ELF32, big-endian)
// where a test needs a file no linker makes; and objcopy's binary layout of a
// file, which is what a flasher must send.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace elffixture {

struct Run
{
    bool ok = false;
    QString why;
};

inline Run RunTool(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        return {false, program + ' ' + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAllStandardError())};
    }
    return {true, {}};
}

inline bool WriteFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

inline QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A firmware's memory as a linker script for a microcontroller gives it: code
// and constants in flash from 0x0800C800, initialised data in RAM with its
// load address in flash (so its segment's physical and virtual addresses
// differ), zero-initialised data in RAM only. ld puts the ELF and program
// headers in a first segment of their own, below the flash start.
inline constexpr char kLinkerScript[] = R"(MEMORY
{
    FLASH (rx) : ORIGIN = 0x0800C800, LENGTH = 0x33800
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x10000
}
ENTRY(entry)
SECTIONS
{
    .text : { *(.text*) } > FLASH
    .rodata : { *(.rodata*) } > FLASH
    .data : { *(.data*) } > RAM AT > FLASH
    .bss : { *(.bss*) *(COMMON) } > RAM
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
)";

inline constexpr char kFirmwareSource[] = R"(const char message[] = "quillmar elf fixture";
int counter = 0x12345678;
unsigned table[4] = {1, 2, 3, 4};
char buffer[256];
int entry(void) { return counter + message[0] + buffer[3] + (int)table[2]; }
)";

struct Linked
{
    QString elf;    // the linked image
    QString object; // the object file it was linked from (ET_REL)
    QString why;    // when either is missing
};

// Compiles and links the firmware in dir as name.elf; bits 64 (the host's
// x86-64) or 32 (i386, ELF32).
inline Linked LinkFirmware(const QString &dir, const QString &name, int bits = 64)
{
    Linked out;
    const QString gcc = QStandardPaths::findExecutable(QStringLiteral("gcc"));
    const QString ld = QStandardPaths::findExecutable(QStringLiteral("ld"));
    if (gcc.isEmpty() || ld.isEmpty()) {
        out.why = QStringLiteral("gcc and ld (binutils) are needed to link ELF fixtures");
        return out;
    }
    const QString base = dir + '/' + name;
    if (!WriteFile(base + ".c", kFirmwareSource) || !WriteFile(base + ".ld", kLinkerScript)) {
        out.why = QStringLiteral("cannot write into ") + dir;
        return out;
    }
    QStringList cflags{QStringLiteral("-c"),
                       QStringLiteral("-O1"),
                       QStringLiteral("-ffreestanding"),
                       QStringLiteral("-fno-pic"),
                       QStringLiteral("-fno-asynchronous-unwind-tables"),
                       QStringLiteral("-fcf-protection=none")};
    QStringList ldflags{QStringLiteral("-nostdlib"), QStringLiteral("-T"), base + ".ld"};
    if (bits == 32) {
        cflags << QStringLiteral("-m32");
        ldflags << QStringLiteral("-m") << QStringLiteral("elf_i386");
    }
    Run r = RunTool(gcc, cflags + QStringList{base + ".c", QStringLiteral("-o"), base + ".o"});
    if (r.ok)
        r = RunTool(ld, ldflags + QStringList{base + ".o", QStringLiteral("-o"), base + ".elf"});
    if (!r.ok) {
        out.why = r.why;
        return out;
    }
    out.elf = base + ".elf";
    out.object = base + ".o";
    return out;
}

// A program for the host as gcc links one by default (position-independent,
// dynamically linked, with thread-local data): the sections a C library and
// the default linker script bring, which no firmware script has.
inline Linked LinkHostProgram(const QString &dir, const QString &name)
{
    Linked out;
    const QString gcc = QStandardPaths::findExecutable(QStringLiteral("gcc"));
    const QString base = dir + '/' + name;
    if (gcc.isEmpty() || !WriteFile(base + ".c", "__thread int t = 5;\nint main(void) { return t; }\n")) {
        out.why = QStringLiteral("gcc is needed to link a host program");
        return out;
    }
    const Run r = RunTool(gcc, {QStringLiteral("-O1"), base + ".c", QStringLiteral("-o"), base + ".elf"});
    if (r.ok)
        out.elf = base + ".elf";
    else
        out.why = r.why;
    return out;
}

// objcopy -O binary --gap-fill 0xff of a file; none when objcopy refuses it.
// A big-endian file is named as generic ELF, since the host's objcopy knows
// no big-endian machine.
inline std::optional<QByteArray> ObjcopyBinary(const QString &elf)
{
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    if (objcopy.isEmpty())
        return std::nullopt;
    const QByteArray ident = ReadFile(elf).left(6);
    QStringList args;
    if (ident.size() == 6 && ident.at(5) == 2)
        args << QStringLiteral("-I") << (ident.at(4) == 2 ? QStringLiteral("elf64-big") : QStringLiteral("elf32-big"));
    const QString out = elf + ".objcopy.bin";
    QFile::remove(out);
    args << QStringLiteral("-O") << QStringLiteral("binary") << QStringLiteral("--gap-fill") << QStringLiteral("0xff")
         << elf << out;
    if (!RunTool(objcopy, args).ok)
        return std::nullopt;
    return ReadFile(out);
}

// An ELF32 big-endian file written field by field: what the fields say is
// what the file holds, consistent or not.
struct Section
{
    QByteArray name;
    quint32 type = 1;  // SHT_PROGBITS
    quint32 flags = 2; // SHF_ALLOC
    quint32 address = 0;
    quint32 offset = 0;
    QByteArray bytes; // written at offset unless the type is SHT_NOBITS (8)
    quint32 size = 0; // 0: the size of bytes
};

struct Segment
{
    quint32 type = 1; // PT_LOAD
    quint32 offset = 0;
    quint32 vaddr = 0;
    quint32 paddr = 0;
    quint32 filesz = 0;
    quint32 memsz = 0;
};

struct Elf32BigEndian
{
    quint16 type = 2;    // ET_EXEC
    quint16 machine = 4; // EM_68K: a big-endian microcontroller's
    std::vector<Segment> segments;
    std::vector<Section> sections;
    bool sectionHeaders = true;
    // What the header says, when not what the file holds (-1: as it holds).
    int phnum = -1;
    int shnum = -1;

    QByteArray build() const
    {
        QByteArray out;
        const auto at = [&out](qsizetype offset, quint32 value, int width) {
            if (out.size() < offset + width)
                out.resize(offset + width, '\0');
            for (int i = 0; i < width; ++i)
                out[offset + i] = char(value >> (8 * (width - 1 - i)));
        };
        // Section names after every section's bytes, then the section headers.
        QByteArray names("\0.shstrtab\0", 11);
        std::vector<quint32> nameAt;
        quint32 end = 52 + quint32(segments.size()) * 32;
        for (const Section &s : sections) {
            nameAt.push_back(quint32(names.size()));
            names += s.name + '\0';
            if (s.type != 8)
                end = std::max(end, s.offset + quint32(s.bytes.size()));
        }
        const quint32 namesAt = end;
        const quint32 headersAt = (namesAt + quint32(names.size()) + 3) & ~3u;
        const quint32 count = quint32(sections.size()) + 2;

        out = QByteArray(
            "\x7f"
            "ELF\x01\x02\x01",
            7);
        out.resize(52, '\0');
        at(16, type, 2);
        at(18, machine, 2);
        at(20, 1, 4); // EV_CURRENT
        at(28, segments.empty() ? 0 : 52, 4);
        at(32, sectionHeaders ? headersAt : 0, 4);
        at(40, 52, 2);
        at(42, 32, 2);
        at(44, phnum >= 0 ? quint32(phnum) : quint32(segments.size()), 2);
        at(46, 40, 2);
        at(48, shnum >= 0 ? quint32(shnum) : sectionHeaders ? count : 0, 2);
        at(50, sectionHeaders ? count - 1 : 0, 2);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Segment &p = segments[i];
            const qsizetype h = 52 + qsizetype(i) * 32;
            at(h, p.type, 4);
            at(h + 4, p.offset, 4);
            at(h + 8, p.vaddr, 4);
            at(h + 12, p.paddr, 4);
            at(h + 16, p.filesz, 4);
            at(h + 20, p.memsz, 4);
            at(h + 24, 7, 4); // RWX
            at(h + 28, 4, 4);
        }
        for (const Section &s : sections)
            if (s.type != 8) {
                if (out.size() < qsizetype(s.offset + s.bytes.size()))
                    out.resize(s.offset + s.bytes.size(), '\0');
                out.replace(s.offset, s.bytes.size(), s.bytes);
            }
        out.resize(namesAt, '\0');
        out += names;
        if (!sectionHeaders)
            return out;
        out.resize(headersAt + count * 40, '\0');
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const Section &s = sections[i];
            const qsizetype h = headersAt + qsizetype(i + 1) * 40;
            at(h, nameAt[i], 4);
            at(h + 4, s.type, 4);
            at(h + 8, s.flags, 4);
            at(h + 12, s.address, 4);
            at(h + 16, s.offset, 4);
            at(h + 20, s.size ? s.size : quint32(s.bytes.size()), 4);
            at(h + 32, 1, 4);
        }
        const qsizetype h = headersAt + qsizetype(count - 1) * 40;
        at(h, 1, 4);
        at(h + 4, 3, 4); // SHT_STRTAB
        at(h + 16, namesAt, 4);
        at(h + 20, quint32(names.size()), 4);
        at(h + 32, 1, 4);
        return out;
    }
};

// A small firmware for a big-endian controller, laid out as ld lays one out:
// the headers in the first segment below the code at 0x10000, .text and
// .rodata after them, .data in RAM at 0x40000000 loaded from 0x10020, .bss in
// RAM only, and a .comment that is not loaded.
inline Elf32BigEndian SmallBigEndianFirmware()
{
    Elf32BigEndian f;
    QByteArray text(16, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i)
        text[i] = char(0xA0 + i);
    f.sections = {
        {".text", 1, 6, 0x10000, 0x100, text, 0},
        {".rodata", 1, 2, 0x10010, 0x110, QByteArray("const\0\0\0", 8), 0},
        {".data", 1, 3, 0x40000000, 0x200, QByteArray("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x01\x02\x03\x04", 12), 0},
        {".bss", 8, 3, 0x4000000C, 0x20C, {}, 64},
        {".comment", 1, 0, 0, 0x220, QByteArray("not flashed"), 0},
    };
    f.segments = {
        {1, 0, 0xFF00, 0xFF00, 0x118, 0x118},
        {1, 0x200, 0x40000000, 0x10020, 12, 12 + 64},
    };
    return f;
}

} // namespace elffixture
