// INI files read by the rules of the Win32 profile-string functions, from one
// read of the file (the Win32 functions re-read it for every key).
//
// - section and key names match without regard to ASCII case;
// - a value is the text after the first "=" of its line, without leading and
//   trailing blanks and without one pair of enclosing quotes ("..." or '...');
// - a value is seen through 2,047 bytes;
// - a missing file, section or key reads as the default;
// - unlike GetPrivateProfileSection's 16 KiB buffer, every key of a section
//   is listed, in file order.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniFile {
public:
    // Reads the whole file once; a missing or unreadable file reads as empty.
    explicit IniFile(const std::string& fileName);
    // Parses text that is already in memory (tests, fuzzing).
    static IniFile FromText(std::string_view text);

    bool Loaded() const { return loaded_; }  // the file existed and was read

    std::string ReadString(std::string_view section, std::string_view key,
                           const std::string& def) const;
    // Decimal with an optional sign, or hexadecimal with "$" or "0x"/"0X";
    // anything else gives def.
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t def) const;
    // Read as an integer: 0 is false, any other number true; not a number: def.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    bool SectionExists(std::string_view section) const;
    // Key names of the section in file order.
    std::vector<std::string> ReadSection(std::string_view section) const;
    // "key=value" lines of the section in file order, each value read as
    // ReadString would read it.
    std::vector<std::string> ReadSectionValues(std::string_view section) const;

    static constexpr std::size_t kMaxValueBytes = 2047;

private:
    IniFile() = default;
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };
    const Section* Find(std::string_view section) const;
    const Entry* Find(std::string_view section, std::string_view key) const;
    void Parse(std::string_view text);

    std::vector<Section> sections_;
    bool loaded_ = false;
};

// Converts text as the system's "StrToIntDef" does: decimal with an optional
// sign, "$" for hexadecimal; false when it is not such a number.
bool ParseDelphiInt(std::string_view text, std::int32_t& out);

}  // namespace platform
