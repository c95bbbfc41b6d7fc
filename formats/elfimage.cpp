#include "elfimage.h"

#include "image.h"

#include <QScopeGuard>

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace quillmar {

namespace {

constexpr quint64 kAddressSpace = quint64(1) << 32;
// The most section headers a count in the ELF header can give; more are
// counted in an extended form, which no linked firmware needs.
constexpr quint64 kMaxSectionHeaders = 0xFEFF;
// As much of a program header table as the Linux loader takes.
constexpr quint64 kMaxProgramHeaderBytes = 65536;

QString Hex32(quint64 address)
{
    return QStringLiteral("0x") + QString::number(address, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

QString ElfProblem()
{
    const char *why = elf_errmsg(-1);
    return QString::fromUtf8(why ? why : "unknown error");
}

// A section's name as the file spells it, with anything but printable ASCII
// written out, since it ends up on a terminal.
QString SectionName(const char *name, std::size_t index)
{
    if (!name || !*name)
        return QStringLiteral("section [%1]").arg(index);
    QString shown;
    for (const char *c = name; *c && shown.size() < 64; ++c) {
        if (*c >= 0x21 && *c < 0x7F && *c != '\\')
            shown += QLatin1Char(*c);
        else
            shown += QStringLiteral("\\x%1").arg(quint8(*c), 2, 16, QLatin1Char('0'));
    }
    return QStringLiteral("section %1").arg(shown);
}

// What libelf takes on trust before it can be asked anything: it sets up every
// section descriptor the header counts at once, so counts that only a hostile
// file has are refused from the header, converted by libelf itself.
std::optional<FormatError> CountsRefused(QByteArrayView content)
{
    if (content.size() < EI_NIDENT)
        return std::nullopt; // libelf says what it is not
    const unsigned encoding = quint8(content.at(EI_DATA));
    const auto header = [&](auto &ehdr, Elf_Type type, auto xlate) {
        if (content.size() < qsizetype(sizeof ehdr))
            return false;
        std::memcpy(&ehdr, content.data(), sizeof ehdr);
        Elf_Data data{};
        data.d_buf = &ehdr;
        data.d_type = type;
        data.d_size = sizeof ehdr;
        data.d_version = EV_CURRENT;
        return xlate(&data, &data, encoding) != nullptr;
    };
    quint64 sections = 0, sectionOffset = 0, programHeaders = 0, programHeaderSize = 0;
    switch (quint8(content.at(EI_CLASS))) {
    case ELFCLASS32: {
        Elf32_Ehdr ehdr;
        if (!header(ehdr, ELF_T_EHDR, elf32_xlatetom))
            return std::nullopt;
        sections = ehdr.e_shnum;
        sectionOffset = ehdr.e_shoff;
        programHeaders = ehdr.e_phnum;
        programHeaderSize = sizeof(Elf32_Phdr);
        break;
    }
    case ELFCLASS64: {
        Elf64_Ehdr ehdr;
        if (!header(ehdr, ELF_T_EHDR, elf64_xlatetom))
            return std::nullopt;
        sections = ehdr.e_shnum;
        sectionOffset = ehdr.e_shoff;
        programHeaders = ehdr.e_phnum;
        programHeaderSize = sizeof(Elf64_Phdr);
        break;
    }
    default:
        return std::nullopt;
    }
    if ((sections == 0 && sectionOffset != 0) || sections > kMaxSectionHeaders)
        return FormatError{
            0, QStringLiteral("more than %1 section headers, more than a linked image has").arg(kMaxSectionHeaders)};
    if (programHeaders * programHeaderSize > kMaxProgramHeaderBytes)
        return FormatError{
            0, QStringLiteral("%1 program headers, more than a linked image has (at most %2)")
                   .arg(programHeaders == PN_XNUM ? QStringLiteral("65535 or more") : QString::number(programHeaders))
                   .arg(kMaxProgramHeaderBytes / programHeaderSize)};
    return std::nullopt;
}

// Bytes of the file that go to the flash: a section's or a segment's.
struct Piece
{
    QString label;
    quint64 address; // load address
    quint64 offset;  // in the file
    quint64 size;
};

bool PastFileEnd(quint64 offset, quint64 size, quint64 fileSize)
{
    return offset > fileSize || size > fileSize - offset;
}

QString PastEndMessage(const QString &label, quint64 offset, quint64 size, quint64 fileSize)
{
    return QStringLiteral("%1 (%2 bytes at file offset %3) runs past the file's end (%4 bytes)")
        .arg(label)
        .arg(size)
        .arg(offset)
        .arg(fileSize);
}

// Whether a section that holds bytes lies in a segment: its file bytes inside
// the segment's, and its addresses inside the segment's memory. Thread-local
// sections are in PT_TLS or PT_LOAD, all others in PT_LOAD only.
bool InSegment(const GElf_Shdr &s, const GElf_Phdr &p)
{
    const bool tls = (s.sh_flags & SHF_TLS) != 0;
    if (p.p_type != PT_LOAD && !(tls && p.p_type == PT_TLS))
        return false;
    return s.sh_offset >= p.p_offset && s.sh_size <= p.p_filesz && s.sh_offset - p.p_offset <= p.p_filesz - s.sh_size
        && s.sh_addr >= p.p_vaddr && s.sh_size <= p.p_memsz && s.sh_addr - p.p_vaddr <= p.p_memsz - s.sh_size;
}

// A section's load address as objcopy takes it: the physical address of the
// first segment that holds it plus its offset in the segment's file bytes (a
// segment packed from several virtual ranges keeps its load addresses
// contiguous); its own address when no segment holds it, or when every
// physical address is 0, as some linkers leave them.
quint64 LoadAddress(const GElf_Shdr &s, const std::vector<GElf_Phdr> &segments, bool physical)
{
    if (physical) {
        for (const GElf_Phdr &p : segments)
            if (InSegment(s, p))
                return p.p_paddr + (s.sh_offset - p.p_offset);
    }
    return s.sh_addr;
}

} // namespace

ElfReading ReadElfImage(QByteArray content)
{
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    if (!ready)
        return FormatError{0, QStringLiteral("libelf does not take this ELF version")};
    if (auto refused = CountsRefused(content))
        return *refused;

    Elf *elf = elf_memory(content.data(), std::size_t(content.size()));
    const auto end = qScopeGuard([elf] { elf_end(elf); });
    if (!elf || elf_kind(elf) != ELF_K_ELF)
        return FormatError{0, QStringLiteral("not a valid ELF file: %1").arg(ElfProblem())};
    GElf_Ehdr ehdr;
    if (!gelf_getehdr(elf, &ehdr))
        return FormatError{0, QStringLiteral("not a valid ELF file: %1").arg(ElfProblem())};
    if (ehdr.e_type == ET_REL || ehdr.e_type == ET_CORE)
        return FormatError{0, QStringLiteral("an object file, not a linked image (ELF type %1)")
                                  .arg(ehdr.e_type == ET_REL ? QStringLiteral("ET_REL") : QStringLiteral("ET_CORE"))};

    const quint64 fileSize = quint64(content.size());
    std::size_t programHeaders = 0, sectionHeaders = 0;
    if (elf_getphdrnum(elf, &programHeaders) != 0 || elf_getshdrnum(elf, &sectionHeaders) != 0)
        return FormatError{0, QStringLiteral("not a valid ELF file: %1").arg(ElfProblem())};

    std::vector<GElf_Phdr> segments; // those that may hold a section, in the file's order
    std::vector<Piece> pieces;
    bool physical = false;
    for (std::size_t i = 0; i < programHeaders; ++i) {
        GElf_Phdr p;
        if (!gelf_getphdr(elf, int(i), &p))
            return FormatError{0, QStringLiteral("program header %1: %2").arg(i).arg(ElfProblem())};
        physical = physical || p.p_paddr != 0;
        const QString label = QStringLiteral("segment %1").arg(i);
        if (p.p_type == PT_LOAD && p.p_filesz > 0 && PastFileEnd(p.p_offset, p.p_filesz, fileSize))
            return FormatError{0, PastEndMessage(label, p.p_offset, p.p_filesz, fileSize)};
        if (p.p_type == PT_LOAD || p.p_type == PT_TLS)
            segments.push_back(p);
        if (p.p_type == PT_LOAD && p.p_filesz > 0)
            pieces.push_back(Piece{label, p.p_paddr, p.p_offset, p.p_filesz});
    }

    ElfImage result;
    if (sectionHeaders == 0) {
        if (pieces.empty())
            return FormatError{0, QStringLiteral("no loadable bytes: no section headers, and no PT_LOAD segment "
                                                 "holds file bytes")};
        result.warning = QStringLiteral(
            "no section headers: the file bytes of its PT_LOAD segments are flashed at "
            "their physical addresses, with any headers and padding they hold");
    } else {
        pieces.clear();
        std::size_t names = 0;
        const bool named = elf_getshdrstrndx(elf, &names) == 0;
        for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr s;
            if (!gelf_getshdr(scn, &s))
                return FormatError{0, QStringLiteral("section header %1: %2").arg(elf_ndxscn(scn)).arg(ElfProblem())};
            // Zero-initialised memory is not flashed.
            if ((s.sh_flags & SHF_ALLOC) == 0 || s.sh_type == SHT_NOBITS || s.sh_size == 0)
                continue;
            const QString label = SectionName(named ? elf_strptr(elf, names, s.sh_name) : nullptr, elf_ndxscn(scn));
            if (PastFileEnd(s.sh_offset, s.sh_size, fileSize))
                return FormatError{0, PastEndMessage(label, s.sh_offset, s.sh_size, fileSize)};
            pieces.push_back(Piece{label, LoadAddress(s, segments, physical), s.sh_offset, s.sh_size});
        }
        if (pieces.empty())
            return FormatError{0, QStringLiteral("no loadable bytes: no allocated section holds any")};
    }

    for (const Piece &p : pieces)
        if (p.address >= kAddressSpace || p.size > kAddressSpace - p.address)
            return FormatError{0, QStringLiteral("%1 at load address 0x%2 runs past address 0xFFFFFFFF")
                                      .arg(p.label, QString::number(p.address, 16).toUpper())};
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece &a, const Piece &b) { return a.address < b.address; });
    const auto range = [](const Piece &p) {
        return QStringLiteral("%1 (%2 to %3)").arg(p.label, Hex32(p.address), Hex32(p.address + p.size - 1));
    };
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (pieces[i].address < pieces[i - 1].address + pieces[i - 1].size)
            return FormatError{0, QStringLiteral("%1 and %2 overlap at their load addresses")
                                      .arg(range(pieces[i - 1]), range(pieces[i]))};
    const Piece &first = pieces.front(), &last = pieces.back();
    const quint64 span = last.address + last.size - first.address;
    if (span > Image::kCapacity)
        return FormatError{0, QStringLiteral("data spans %1 bytes, from %2 to %3 (at most %4)")
                                  .arg(span)
                                  .arg(range(first), range(last))
                                  .arg(Image::kCapacity)};

    std::size_t rawSize = 0;
    const char *raw = elf_rawfile(elf, &rawSize);
    if (!raw || rawSize != fileSize)
        return FormatError{0, QStringLiteral("not a valid ELF file: %1").arg(ElfProblem())};
    result.image.address = quint32(first.address);
    result.image.bytes = QByteArray(qsizetype(span), kGapFill);
    for (const Piece &p : pieces)
        std::memcpy(result.image.bytes.data() + (p.address - first.address), raw + p.offset, std::size_t(p.size));
    return result;
}

} // namespace quillmar
