/*
 * Test helpers for the publisher's tools. TScratchDir gives each test its own folder under the
 * temporary directory and removes it in the destructor, first restoring owner rights so that
 * removal can succeed. RunCli runs the command line tool with string streams in place of the
 * console. BuildPe builds the resource tree in one byte buffer, then copies it into an image with
 * one ".rsrc" section at file offset 0x200.
 */
#include "tools_fixture.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/md5.h"
#include "uPublishCli.h"
#include "uReleaseScan.h"

namespace fs = std::filesystem;

TScratchDir::TScratchDir()
{
    // The random run number keeps parallel test processes apart, and the counter keeps folders
    // within one process apart; an existing folder throws rather than being shared.
    static std::atomic<unsigned> counter{0};
    static const unsigned run = std::random_device{}();
    FPath = fs::temp_directory_path() /
            ("update-publish-test-" + std::to_string(run) + "-" + std::to_string(counter++));
    if (!fs::create_directories(FPath)) {
        throw std::runtime_error("scratch folder exists already: " + Utf8Of(FPath));
    }
}

namespace {

// Gives back the rights a test took away, so that the folder can go.
void MakeRemovable(const fs::path& ADir)
{
    std::error_code ec;
    // Rights are added before listing the folder, since a folder without read or execute rights
    // could not be listed. Symlinks are not followed, so nothing outside the scratch folder
    // changes.
    fs::permissions(ADir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(ADir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            MakeRemovable(it->path());
        }
    }
}

}  // namespace

TScratchDir::~TScratchDir()
{
    // Errors go to ec, so the destructor never throws.
    std::error_code ec;
    MakeRemovable(FPath);
    fs::remove_all(FPath, ec);
}

fs::path TScratchDir::At(std::string_view AUtf8) const
{
    return FPath / PathFromUtf8(AUtf8);
}

fs::path TScratchDir::Dir(std::string_view AUtf8) const
{
    const fs::path dir = At(AUtf8);
    fs::create_directories(dir);
    return dir;
}

fs::path TScratchDir::Write(std::string_view AUtf8, std::string_view AContent) const
{
    const fs::path file = At(AUtf8);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + Utf8Of(file));
    }
    return file;
}

TRun RunCli(const std::vector<std::string>& AArgs)
{
    std::ostringstream out;
    std::ostringstream err;
    const int code = RunPublishCli(AArgs, out, err);
    return {code, out.str(), err.str()};
}

std::string PublicKeyLine(const std::string& AOut)
{
    const std::size_t at = AOut.find("\nPublicKey=");
    // Adding 11 skips "\nPublicKey=". For "x\nPublicKey=AB\n", at is 1, so the key starts at 12
    // and the next newline is at 14, giving length 2, "AB". With no newline after the key, the
    // length wraps and substr takes the rest of the string.
    return at == std::string::npos ? std::string() : AOut.substr(at + 11, AOut.find('\n', at + 1) - at - 11);
}

std::string ReadBytes(const fs::path& APath)
{
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Utf8(const char8_t* AText)
{
    return reinterpret_cast<const char*>(AText);
}

std::string Md5Hex(std::string_view AData)
{
    platform::Md5 md5;
    md5.Update(AData.data(), AData.size());
    return md5.FinishHex();
}

std::string PseudoRandomBytes(std::size_t ASize, std::uint32_t ASeed)
{
    std::string out(ASize, '\0');
    // The +1 keeps seed 0 from starting xorshift at zero, where it would stay at zero.
    std::uint32_t x = ASeed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

namespace {

class TBytes {
public:
    std::vector<unsigned char> Data;
    // Values are stored little-endian, and the buffer grows with zeros when needed.
    void Put16(std::size_t AAt, std::uint32_t AValue)
    {
        Grow(AAt + 2);
        Data[AAt] = static_cast<unsigned char>(AValue);
        Data[AAt + 1] = static_cast<unsigned char>(AValue >> 8);
    }
    void Put32(std::size_t AAt, std::uint32_t AValue)
    {
        Put16(AAt, AValue & 0xFFFF);
        Put16(AAt + 2, AValue >> 16);
    }
    void Grow(std::size_t ASize)
    {
        if (Data.size() < ASize) {
            Data.resize(ASize, 0);
        }
    }
};

}  // namespace

std::string BuildPe(const TPeLayout& ALayout)
{
    constexpr std::size_t kPe = 0x40;
    constexpr std::size_t kRawRsrc = 0x200;
    constexpr std::uint32_t kRvaRsrc = 0x1000;
    const std::size_t optionalSize = ALayout.Plus ? 240 : 224;
    // The optional header follows the 4-byte signature and the 20-byte file header.
    const std::size_t optional = kPe + 24;
    const std::size_t sectionTable = optional + optionalSize;

    // The resource tree, offsets from its start: root, name level, language
    // level, data entry, VS_VERSIONINFO.
    TBytes rsrc;
    const std::uint32_t named = ALayout.NamedTypeFirst ? 1 : 0;
    const std::uint32_t rootEntries = named + 1 + (ALayout.WithVersion ? 1 : 0);
    // A directory has a 16-byte header plus 8 bytes per entry. For example, with no named type and
    // a version entry: nameDir 32, langDir 56, dataEntry 80, block 96.
    const std::uint32_t nameDir = 16 + 8 * rootEntries;
    const std::uint32_t langDir = nameDir + 24;
    const std::uint32_t dataEntry = langDir + 24;
    const std::uint32_t block = dataEntry + 16;
    // Offset 12 counts named entries and offset 14 counts id entries; named entries come first.
    rsrc.Put16(12, named);
    rsrc.Put16(14, rootEntries - named);
    std::uint32_t e = 16;
    if (ALayout.NamedTypeFirst) {
        rsrc.Put32(e, 0x80000000u | block);  // a name string's offset; its content does not matter here
        rsrc.Put32(e + 4, 0x80000000u | nameDir);
        e += 8;
    }
    rsrc.Put32(e, 3);  // RT_ICON, listed before RT_VERSION as ids are sorted
    // Every type entry shares the same name-level subtree.
    rsrc.Put32(e + 4, 0x80000000u | nameDir);
    e += 8;
    if (ALayout.WithVersion) {
        rsrc.Put32(e, 16);
        rsrc.Put32(e + 4, 0x80000000u | nameDir);
    }
    rsrc.Put16(nameDir + 14, 1);
    rsrc.Put32(nameDir + 16, 1);
    // A subdirectory offset of 0 points back at the root.
    rsrc.Put32(nameDir + 20, ALayout.LevelTwoLoops ? 0x80000000u : (0x80000000u | langDir));
    rsrc.Put16(langDir + 14, 1);
    rsrc.Put32(langDir + 16, 0x0409);
    rsrc.Put32(langDir + 20, dataEntry);
    // The header is 6 bytes plus the 16 UTF-16 characters of the key with its terminator, which
    // makes 38 bytes, padded to 40. It is followed by the 52-byte VS_FIXEDFILEINFO.
    const std::uint32_t blockSize = 40 + 52;
    // The tree starts the section, so the data's RVA is the section RVA plus its offset.
    rsrc.Put32(dataEntry, kRvaRsrc + block);
    rsrc.Put32(dataEntry + 4, blockSize);
    rsrc.Put16(block, blockSize);
    rsrc.Put16(block + 2, 52);
    const char key[] = "VS_VERSION_INFO";
    for (std::size_t i = 0; i < sizeof key; ++i) {
        rsrc.Put16(block + 6 + i * 2, static_cast<unsigned char>(key[i]));
    }
    const std::uint32_t fixed = block + 40;
    rsrc.Put32(fixed, ALayout.BadSignature ? 0xFEEF04BCu : 0xFEEF04BDu);
    rsrc.Put32(fixed + 4, 0x00010000);
    // Version {1,2,3,4} gives 0x00010002 and 0x00030004.
    rsrc.Put32(fixed + 8, (static_cast<std::uint32_t>(ALayout.Version[0]) << 16) | ALayout.Version[1]);
    rsrc.Put32(fixed + 12, (static_cast<std::uint32_t>(ALayout.Version[2]) << 16) | ALayout.Version[3]);
    rsrc.Grow(fixed + 52);
    const std::uint32_t rsrcSize = static_cast<std::uint32_t>(rsrc.Data.size());
    // The size is rounded up to the 0x200 file alignment; the default layout's 188 bytes give
    // 0x200.
    const std::uint32_t rawSize = (rsrcSize + 0x1FF) & ~0x1FFu;

    TBytes image;
    image.Data = {'M', 'Z'};
    image.Put32(0x3C, kPe);
    image.Put32(kPe, 0x00004550);  // "PE\0\0"
    image.Put16(kPe + 4, ALayout.Plus ? 0x8664 : 0x14C);
    image.Put16(kPe + 6, 1);
    image.Put16(kPe + 20, static_cast<std::uint32_t>(optionalSize));
    // 0x0102 marks an executable image for a 32-bit machine.
    image.Put16(kPe + 22, 0x0102);
    image.Put16(optional, ALayout.Plus ? 0x20B : 0x10B);
    // The data directories start 96 or 112 bytes into the optional header, preceded by their
    // count.
    const std::size_t dirs = optional + (ALayout.Plus ? 112 : 96);
    image.Put32(dirs - 4, 16);
    if (ALayout.WithResources) {
        // Directory index 2 is the resource directory.
        image.Put32(dirs + 2 * 8, kRvaRsrc);
        image.Put32(dirs + 2 * 8 + 4, rsrcSize);
    }
    const char name[] = ".rsrc";
    for (std::size_t i = 0; i < 5; ++i) {
        image.Data.resize(std::max(image.Data.size(), sectionTable + 8));
        image.Data[sectionTable + i] = static_cast<unsigned char>(name[i]);
    }
    // These are the virtual size, virtual address, raw size and raw offset.
    image.Put32(sectionTable + 8, rsrcSize);
    image.Put32(sectionTable + 12, kRvaRsrc);
    image.Put32(sectionTable + 16, rawSize);
    image.Put32(sectionTable + 20, kRawRsrc);
    image.Grow(kRawRsrc + rawSize);
    std::copy(rsrc.Data.begin(), rsrc.Data.end(), image.Data.begin() + kRawRsrc);
    return std::string(image.Data.begin(), image.Data.end());
}
