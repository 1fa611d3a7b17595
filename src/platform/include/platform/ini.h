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
//
// Lexical details, as the profile functions treat them: lines end at CR LF,
// CR or LF; a line whose first non-blank byte is ";" is a comment; a line
// without "=" is not a key; "[name]" (up to the last "]") starts a section, a
// "[" line without "]" is ignored; keys before the first section belong to
// none; a repeated section continues the first one; a repeated key is found
// by its first line; a name or value ends at its first NUL byte; a UTF-8
// byte-order mark is skipped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Key names of the section in file order, one per key line (a repeated
    // key is listed again).
    std::vector<std::string> ReadSection(std::string_view section) const;
    // "key=value" lines of the section in file order, one per key line, each
    // with the value of its own line read by the rules of ReadString: a
    // repeated key does not hide the later lines' values.
    std::vector<std::string> ReadSectionValues(std::string_view section) const;

    // Count of key lines of the section (0 when it is missing).
    std::size_t KeyCount(std::string_view section) const;
    // Calls visit(key, value) with the same lines as ReadSectionValues, as
    // views into the file's text, valid while this object lives.
    template <typename Visit>
    void ForEachValue(std::string_view section, Visit&& visit) const
    {
        if (const Section* found = Find(section)) {
            for (const Entry& entry : found->entries) {
                visit(View(entry.key), View(entry.value));
            }
        }
    }

    static constexpr std::size_t kMaxValueBytes = 2047;

private:
    IniFile() = default;
    // A piece of text_, kept as offsets so that moving the object keeps it valid.
    struct Span {
        std::size_t pos = 0;
        std::size_t len = 0;
    };
    struct Entry {
        Span key;
        Span value;
    };
    struct Section {
        Span name;
        std::vector<Entry> entries;
    };
    std::string_view View(Span span) const { return std::string_view(text_).substr(span.pos, span.len); }
    const Section* Find(std::string_view section) const;
    const Entry* Find(std::string_view section, std::string_view key) const;
    Span SpanOf(std::string_view piece) const;  // piece: a view into text_
    void Parse();

    std::string text_;
    std::vector<Section> sections_;
    // Lower-cased section name -> index in sections_.
    std::unordered_map<std::string, std::size_t> index_;
    bool loaded_ = false;
};

// Reads a signed 32-bit integer: leading spaces, then decimal digits with an
// optional sign, or "$" and up to eight hexadecimal digits (32 bits, taken
// as signed: "$FFFFFFFF" is -1). Nothing else may follow; false when the
// text is not such a number or the value does not fit.
bool ParseDecimalOrDollarHex(std::string_view text, std::int32_t& out);

}  // namespace platform
