// Helpers of the publisher's tool tests: a scratch folder, files written by
// UTF-8 name, and PE images with a chosen version resource.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A fresh folder below the system's temporary folder, removed with its
// content at the end of the test.
class TScratchDir {
public:
    TScratchDir();
    ~TScratchDir();
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::filesystem::path& Path() const { return FPath; }
    // AUtf8 is relative, "/" between names; parent folders are created.
    std::filesystem::path Write(std::string_view AUtf8, std::string_view AContent) const;
    std::filesystem::path Dir(std::string_view AUtf8) const;
    std::filesystem::path At(std::string_view AUtf8) const;

private:
    std::filesystem::path FPath;
};

// update-publish run with AArgs (the command first): its exit code and what
// it printed.
struct TRun {
    int Code;
    std::string Out;
    std::string Err;
};
TRun RunCli(const std::vector<std::string>& AArgs);
// The key of the line "PublicKey=..." that keygen printed; "" when none.
std::string PublicKeyLine(const std::string& AOut);

std::string ReadBytes(const std::filesystem::path& APath);
std::string Utf8(const char8_t* AText);
std::string Md5Hex(std::string_view AData);
// Deterministic bytes that differ from seed to seed.
std::string PseudoRandomBytes(std::size_t ASize, std::uint32_t ASeed);

struct TPeLayout {
    bool Plus = false;              // PE32+ (64-bit image) instead of PE32
    bool WithResources = true;      // a resource directory at all
    bool WithVersion = true;        // an RT_VERSION entry among the types
    bool NamedTypeFirst = false;    // a type with a name before the numbered ones
    bool BadSignature = false;      // VS_FIXEDFILEINFO signature spoiled
    bool LevelTwoLoops = false;     // the name level points back at the root
    std::uint16_t Version[4] = {1, 2, 3, 4};
};

// A minimal image that Windows' loader would not run but whose headers and
// resource tree are laid out as the PE format says.
std::string BuildPe(const TPeLayout& ALayout);
