#include "uPeVersion.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace {

// Offsets and values of the PE/COFF format that this reader needs.
constexpr std::uint32_t kPeHeaderOffsetField = 0x3C;   // e_lfanew in the DOS header
constexpr std::size_t kCoffHeaderSize = 20;            // after "PE\0\0"
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::size_t kPe32DirCountOffset = 92;        // NumberOfRvaAndSizes
constexpr std::size_t kPe32PlusDirCountOffset = 108;
constexpr std::uint32_t kResourceDirIndex = 2;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;
// Real images have a handful of sections and resource entries; these bound
// the work on a damaged or hostile file.
constexpr std::uint16_t kMaxSections = 96;
constexpr std::uint32_t kMaxDirEntries = 4096;

std::uint16_t Le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Section {
    std::uint32_t VirtualAddress;
    std::uint32_t RawSize;
    std::uint32_t RawOffset;
};

class PeReader {
public:
    explicit PeReader(TByteSource& ASource) : FSource(ASource) {}

    std::string FileVersion()
    {
        const std::optional<std::uint32_t> rsrc = ResourceRva();
        if (!rsrc) {
            return {};
        }
        // Type RT_VERSION, then the first name, then the first language:
        // a file has one version resource, and its languages carry the same
        // fixed part.
        std::optional<std::uint32_t> node = FindEntry(*rsrc, 0, true);
        for (int level = 1; node && level < 3; ++level) {
            if ((*node & 0x80000000u) == 0) {
                return {};  // the first two levels must point at directories
            }
            node = FindEntry(*rsrc, *node, false);
        }
        if (!node || (*node & 0x80000000u) != 0) {
            return {};  // the third level must point at data, not at a directory
        }
        unsigned char dataEntry[8];
        if (!ReadRva(*rsrc + *node, dataEntry, sizeof dataEntry)) {
            return {};
        }
        return VersionFromBlock(Le32(dataEntry), Le32(dataEntry + 4));
    }

private:
    bool Read(std::uint64_t AOffset, void* ABuffer, std::size_t ASize)
    {
        return AOffset <= FSource.Size() && ASize <= FSource.Size() - AOffset &&
               FSource.ReadAt(AOffset, ABuffer, ASize);
    }

    // Reads bytes at an RVA; they must lie within one section's raw data.
    bool ReadRva(std::uint64_t ARva, void* ABuffer, std::size_t ASize)
    {
        for (const Section& s : FSections) {
            if (ARva >= s.VirtualAddress && ARva - s.VirtualAddress <= s.RawSize &&
                ASize <= s.RawSize - (ARva - s.VirtualAddress)) {
                return Read(static_cast<std::uint64_t>(s.RawOffset) + (ARva - s.VirtualAddress), ABuffer, ASize);
            }
        }
        return false;
    }

    std::optional<std::uint32_t> ResourceRva()
    {
        unsigned char mz[2];
        unsigned char peOffsetBytes[4];
        if (!Read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z' ||
            !Read(kPeHeaderOffsetField, peOffsetBytes, 4)) {
            return std::nullopt;
        }
        const std::uint64_t pe = Le32(peOffsetBytes);
        unsigned char head[4 + kCoffHeaderSize];
        if (!Read(pe, head, sizeof head) || head[0] != 'P' || head[1] != 'E' || head[2] != 0 || head[3] != 0) {
            return std::nullopt;
        }
        const std::uint16_t sectionCount = Le16(head + 4 + 2);
        const std::uint16_t optionalSize = Le16(head + 4 + 16);
        const std::uint64_t optional = pe + sizeof head;
        std::vector<unsigned char> opt(optionalSize);
        if (sectionCount == 0 || sectionCount > kMaxSections || optionalSize < 2 ||
            !Read(optional, opt.data(), opt.size())) {
            return std::nullopt;
        }
        std::size_t countOffset;
        switch (Le16(opt.data())) {
        case kPe32Magic: countOffset = kPe32DirCountOffset; break;
        case kPe32PlusMagic: countOffset = kPe32PlusDirCountOffset; break;
        default: return std::nullopt;
        }
        const std::size_t dirOffset = countOffset + 4 + kResourceDirIndex * 8;
        if (opt.size() < dirOffset + 8 || Le32(opt.data() + countOffset) <= kResourceDirIndex) {
            return std::nullopt;
        }
        const std::uint32_t rva = Le32(opt.data() + dirOffset);
        if (rva == 0 || Le32(opt.data() + dirOffset + 4) == 0) {
            return std::nullopt;
        }
        std::vector<unsigned char> table(static_cast<std::size_t>(sectionCount) * kSectionHeaderSize);
        if (!Read(optional + optionalSize, table.data(), table.size())) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < sectionCount; ++i) {
            const unsigned char* s = table.data() + i * kSectionHeaderSize;
            FSections.push_back({Le32(s + 12), Le32(s + 16), Le32(s + 20)});
        }
        return rva;
    }

    // One level of the resource tree: the directory at ADirOffset (from the
    // start of the resource data). With AMatchVersion the entry of type
    // RT_VERSION is taken, else the first entry. Returns the entry's
    // OffsetToData: a subdirectory offset with its high bit set, or the
    // offset of a data entry.
    std::optional<std::uint32_t> FindEntry(std::uint32_t ARsrc, std::uint32_t ADirOffset, bool AMatchVersion)
    {
        unsigned char dir[16];
        if (!ReadRva(static_cast<std::uint64_t>(ARsrc) + (ADirOffset & 0x7FFFFFFFu), dir, sizeof dir)) {
            return std::nullopt;
        }
        const std::uint32_t count = static_cast<std::uint32_t>(Le16(dir + 12)) + Le16(dir + 14);
        if (count == 0 || count > kMaxDirEntries) {
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            unsigned char entry[8];
            if (!ReadRva(static_cast<std::uint64_t>(ARsrc) + (ADirOffset & 0x7FFFFFFFu) + sizeof dir + i * 8ull,
                         entry, sizeof entry)) {
                return std::nullopt;
            }
            const std::uint32_t name = Le32(entry);
            if (!AMatchVersion || name == kRtVersion) {  // a named type has its high bit set
                return Le32(entry + 4);
            }
        }
        return std::nullopt;
    }

    // VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO"
    // in UTF-16 with its terminating zero, padding to 32 bits, then the
    // VS_FIXEDFILEINFO value.
    std::string VersionFromBlock(std::uint32_t ARva, std::uint32_t ASize)
    {
        static const char kKey[] = "VS_VERSION_INFO";
        constexpr std::size_t kKeyBytes = sizeof kKey * 2;  // with its zero
        constexpr std::size_t kValueOffset = (6 + kKeyBytes + 3) & ~std::size_t{3};
        std::array<unsigned char, kValueOffset + kFixedInfoSize> block;
        if (ASize < block.size() || !ReadRva(ARva, block.data(), block.size())) {
            return {};
        }
        if (Le16(block.data() + 2) < kFixedInfoSize) {
            return {};
        }
        for (std::size_t i = 0; i < sizeof kKey; ++i) {
            if (Le16(block.data() + 6 + i * 2) != static_cast<unsigned char>(kKey[i])) {
                return {};
            }
        }
        const unsigned char* fixed = block.data() + kValueOffset;
        if (Le32(fixed) != kFixedInfoSignature) {
            return {};
        }
        const std::uint32_t ms = Le32(fixed + 8);
        const std::uint32_t ls = Le32(fixed + 12);
        if (ms == 0 && ls == 0) {
            return {};
        }
        return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) +
               "." + std::to_string(ls & 0xFFFF);
    }

    TByteSource& FSource;
    std::vector<Section> FSections;
};

}  // namespace

std::string ReadPeFileVersion(TByteSource& ASource)
{
    return PeReader(ASource).FileVersion();
}

bool HasVersionResourceKind(const std::string& AFileName)
{
    if (AFileName.size() < 4) {
        return false;
    }
    const std::string_view ext = std::string_view(AFileName).substr(AFileName.size() - 4);
    return platform::SameTextAscii(ext, ".exe") || platform::SameTextAscii(ext, ".dll");
}
