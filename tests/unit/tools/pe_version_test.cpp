/*
 * Tests ReadPeFileVersion, which reads a PE image's fixed file version through a TByteSource.
 * TMemorySource fails the test on any read beyond its bytes, so every case also checks that
 * parsing stays within the image. Images come from BuildPe with TPeLayout changes, from truncation
 * and random byte overwrites, and on Windows from real files compared with the system's version
 * API. The expected result is four dotted numbers or an empty string.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools_fixture.h"
#include "uPeVersion.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

class TMemorySource : public TByteSource {
public:
    explicit TMemorySource(std::string AData) : FData(std::move(AData)) {}
    std::uint64_t Size() const override { return FData.size(); }
    bool ReadAt(std::uint64_t AOffset, void* ABuffer, std::size_t ASize) override
    {
        // AOffset is checked first, so FData.size() - AOffset cannot underflow, and comparing
        // ASize against that difference avoids computing AOffset + ASize, which could overflow.
        if (AOffset > FData.size() || ASize > FData.size() - AOffset) {
            ADD_FAILURE() << "read past the end: " << AOffset << "+" << ASize << " of " << FData.size();
            return false;
        }
        std::memcpy(ABuffer, FData.data() + AOffset, ASize);
        return true;
    }

private:
    std::string FData;
};

std::string VersionOf(const std::string& AImage)
{
    TMemorySource source(AImage);
    return ReadPeFileVersion(source);
}

TEST(PeVersion, ReadsTheFixedFileVersion)
{
    struct Case {
        const char* What;
        TPeLayout Layout;
        const char* Expected;
    };
    // Starts from the default layout and applies one change, so each row states only what differs.
    auto layout = [](auto change) {
        TPeLayout s;
        change(s);
        return s;
    };
    // An all-zero version counts as none. So do a missing resource section, a missing version
    // resource, a bad signature and a name level that points back to the root, which must end the
    // search rather than loop forever.
    const Case cases[] = {
        {"PE32", layout([](TPeLayout&) {}), "1.2.3.4"},
        {"PE32+", layout([](TPeLayout& s) { s.Plus = true; }), "1.2.3.4"},
        {"largest parts", layout([](TPeLayout& s) { s.Version[0] = s.Version[1] = s.Version[2] = s.Version[3] = 65535; }),
         "65535.65535.65535.65535"},
        {"build and revision only", layout([](TPeLayout& s) { s.Version[0] = s.Version[1] = 0; }), "0.0.3.4"},
        {"a named type first", layout([](TPeLayout& s) { s.NamedTypeFirst = true; }), "1.2.3.4"},
        {"0.0.0.0 reads as empty", layout([](TPeLayout& s) { s.Version[0] = s.Version[1] = s.Version[2] = s.Version[3] = 0; }),
         ""},
        {"no resources", layout([](TPeLayout& s) { s.WithResources = false; }), ""},
        {"resources without a version", layout([](TPeLayout& s) { s.WithVersion = false; }), ""},
        {"spoiled signature", layout([](TPeLayout& s) { s.BadSignature = true; }), ""},
        {"name level loops to the root", layout([](TPeLayout& s) { s.LevelTwoLoops = true; }), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(VersionOf(BuildPe(c.Layout)), c.Expected);
    }
}

TEST(PeVersion, NoImageHasNoVersion)
{
    // None of these is a valid image: too short, no MZ, an MZ followed by 0xFF filler, or all
    // zeros.
    const std::string cases[] = {"", "M", "MZ", "plain text file\r\n", std::string("MZ") + std::string(0x3E, '\xFF'),
                                 std::string(4096, '\0')};
    for (const std::string& data : cases) {
        SCOPED_TRACE(data.size());
        EXPECT_EQ(VersionOf(data), "");
    }
}

// A damaged image yields no version or the right one, never a read past its
// end (the source fails the test on one) nor a crash.
TEST(PeVersion, DamagedImagesStayWithinTheirBytes)
{
    const std::string image = BuildPe(TPeLayout{});
    // Every prefix of a valid image must yield either nothing or the full version.
    for (std::size_t length = 0; length < image.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string version = VersionOf(image.substr(0, length));
        EXPECT_TRUE(version.empty() || version == "1.2.3.4") << version;
    }
    // A fixed seed makes the damage identical on every run; each round overwrites four bytes of a
    // fresh copy.
    std::uint32_t x = 12345;
    for (int round = 0; round < 5000; ++round) {
        std::string damaged = image;
        for (int flips = 0; flips < 4; ++flips) {
            x = x * 1664525u + 1013904223u;
            // The position comes from the middle bits and the new value from the top byte, so the
            // two are not drawn from the same bits.
            damaged[(x >> 8) % damaged.size()] = static_cast<char>(x >> 24);
        }
        SCOPED_TRACE(round);
        const std::string version = VersionOf(damaged);
        // Four dotted numbers, or nothing.
        int dots = 0;
        for (const char c : version) {
            dots += c == '.';
            ASSERT_TRUE(c == '.' || (c >= '0' && c <= '9')) << version;
        }
        EXPECT_TRUE(version.empty() || dots == 3) << version;
    }
}

// The choice rests on the extension alone, ignoring case: ".exe" passes, while "exe" without a dot
// or a later ".bak" does not.
TEST(PeVersion, OnlyExecutablesAndLibrariesAreRead)
{
    const struct {
        const char* Name;
        bool Read;
    } cases[] = {{"Main.exe", true}, {"REPORT.DLL", true}, {"a.Dll", true}, {".exe", true},
                 {"exe", false},     {"Note.txt", false},  {"x.exe.bak", false}, {"x.ocx", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(HasVersionResourceKind(c.Name), c.Read);
    }
}

#ifdef _WIN32
// The system's own reading of the version resource, for real images.
std::string SystemVersionOf(const std::wstring& AFile)
{
    // Follows the same rules as the reader under test: no version data, a root block smaller than
    // VS_FIXEDFILEINFO or an all-zero version gives an empty string. Otherwise the high and low
    // words of the two DWORDs give the four parts.
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(AFile.c_str(), &handle);
    if (size == 0) {
        return "";
    }
    std::vector<char> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    if (!GetFileVersionInfoW(AFile.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) || infoSize < sizeof *info) {
        return "";
    }
    if (info->dwFileVersionMS == 0 && info->dwFileVersionLS == 0) {
        return "";
    }
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

// Unlike TMemorySource, a read past the end only returns false and does not fail the test.
class TFileSource : public TByteSource {
public:
    explicit TFileSource(const std::wstring& AFile) : FData(ReadBytes(std::filesystem::path(AFile))) {}
    std::uint64_t Size() const override { return FData.size(); }
    bool ReadAt(std::uint64_t AOffset, void* ABuffer, std::size_t ASize) override
    {
        if (AOffset > FData.size() || ASize > FData.size() - AOffset) {
            return false;
        }
        std::memcpy(ABuffer, FData.data() + AOffset, ASize);
        return true;
    }

private:
    std::string FData;
};

// Compares the test binary and several system files with the system's reading. Requiring at least
// three versions keeps the comparison from passing with every result empty.
TEST(PeVersion, AgreesWithTheSystemOnRealImages)
{
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::vector<std::wstring> files = {self};
    for (const wchar_t* name : {L"kernel32.dll", L"user32.dll", L"comctl32.dll", L"shell32.dll", L"notepad.exe"}) {
        files.push_back(std::wstring(system) + L"\\" + name);
    }
    int withVersion = 0;
    for (const std::wstring& file : files) {
        SCOPED_TRACE(std::filesystem::path(file).string());
        TFileSource source(file);
        const std::string expected = SystemVersionOf(file);
        EXPECT_EQ(ReadPeFileVersion(source), expected);
        withVersion += !expected.empty();
    }
    EXPECT_GE(withVersion, 3);  // the system's libraries do carry versions
}
#endif

}  // namespace
