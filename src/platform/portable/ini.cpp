/*
 * Parses INI text, read from a file or given as a string, into sections of key and value entries,
 * and answers lookups on them. Parse keeps the whole text in text_ and records each name and value
 * as a Span of offsets into it, while index_ maps a section's lower-case name to its place in
 * sections_. Lookups match section and key names ignoring ASCII case, and the Read functions
 * return the caller's default when the section, the key or a valid number is absent.
 */
#include "platform/ini.h"

#include "platform/files.h"
#include "platform/text.h"

namespace platform {

namespace {

// The blanks stripped around names and values; 0x1A is the DOS end-of-file
// byte that old editors leave behind. 0x01 is not one of them: it is the
// update list's field separator.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1a';
}

// A name or value: cut at a NUL first when the text has any, then trimmed.
std::string_view Clip(std::string_view piece, bool hasNul)
{
    // With a NUL anywhere in the text, each piece ends at its first NUL byte and the bytes after
    // it are dropped.
    if (hasNul) {
        piece = piece.substr(0, piece.find('\0'));
    }
    return TrimView(piece, IsBlank);
}

// "[name]", up to the last "]"; false for a "[" line without one.
bool SectionName(std::string_view line, bool hasNul, std::string_view& name)
{
    // The last "]" closes the name, so "[a]b]" names a]b and any text after the last "]" is
    // ignored.
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos) {
        return false;
    }
    name = Clip(line.substr(1, close - 1), hasNul);
    return true;
}

// "key=value" at the first "="; the value loses one pair of enclosing quotes
// and is seen through kMaxValueBytes. False for a line without "=".
bool KeyAndValue(std::string_view line, bool hasNul, std::string_view& key, std::string_view& value)
{
    // Only the first "=" splits, so "a=b=c" gives key a and value b=c.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    key = Clip(line.substr(0, eq), hasNul);
    value = Clip(line.substr(eq + 1), hasNul);
    // Quotes come off only when both ends hold the same one: 'x' gives x, while "x' is kept whole.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    // The cut comes after the quote removal, so the limit counts only the bytes inside the quotes.
    value = value.substr(0, IniFile::kMaxValueBytes);
    return true;
}

}  // namespace

IniFile::IniFile(const std::string& fileName)
{
    // A file that cannot be read leaves text_ empty with no sections, and every lookup then
    // misses.
    if (ReadWholeFile(fileName, text_)) {
        loaded_ = true;
        Parse();
    } else {
        text_.clear();
    }
}

IniFile IniFile::FromText(std::string_view text)
{
    IniFile ini;
    ini.text_.assign(text);
    ini.loaded_ = true;
    ini.Parse();
    return ini;
}

// piece must lie inside text_; offsets and lengths stay meaningful when the object and its text
// are moved or copied, where views would not.
IniFile::Span IniFile::SpanOf(std::string_view piece) const
{
    return Span{static_cast<std::size_t>(piece.data() - text_.data()), piece.size()};
}

void IniFile::Parse()
{
    std::string_view text(text_);
    // A UTF-8 byte-order mark is skipped; spans still count from the start of text_.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // Checked once for the whole text, so Clip searches for a NUL only when there is one.
    const bool hasNul = text.find('\0') != std::string_view::npos;
    constexpr std::size_t kNoSection = static_cast<std::size_t>(-1);
    std::size_t current = kNoSection;  // an index: sections_ grows while lines are read
    TextLines lines(text);
    for (std::string_view line; lines.Next(line);) {
        line = TrimView(line, IsBlank);
        // Blank lines and lines starting with ";" are skipped.
        if (line.empty() || line.front() == ';') {
            continue;
        }
        std::string_view name;
        std::string_view value;
        if (line.front() == '[') {
            if (SectionName(line, hasNul, name)) {
                // A repeated header, in any case, resumes the first section of that name, whose
                // Span keeps the first spelling.
                const auto [it, added] = index_.try_emplace(LowerAscii(name), sections_.size());
                if (added) {
                    sections_.push_back(Section{SpanOf(name), {}});
                }
                current = it->second;
            }
        } else if (current != kNoSection && KeyAndValue(line, hasNul, name, value)) {
            // Duplicate keys are all kept, and Find returns the first.
            sections_[current].entries.push_back(Entry{SpanOf(name), SpanOf(value)});
        }
    }
}

const IniFile::Section* IniFile::Find(std::string_view section) const
{
    // Lowering the asked name matches the index, which is built from lowered headers.
    const auto it = index_.find(LowerAscii(section));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

const IniFile::Entry* IniFile::Find(std::string_view section, std::string_view key) const
{
    const Section* found = Find(section);
    if (found == nullptr) {
        return nullptr;
    }
    for (const Entry& entry : found->entries) {
        if (SameTextAscii(View(entry.key), key)) {
            return &entry;
        }
    }
    return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const
{
    const Entry* entry = Find(section, key);
    // The value comes back without its enclosing quotes and capped at kMaxValueBytes.
    return entry ? std::string(View(entry->value)) : def;
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const
{
    const Entry* entry = Find(section, key);
    if (entry == nullptr) {
        return def;
    }
    std::string_view text = View(entry->value);
    std::string converted;
    // A C-style 0x prefix is rewritten to $, so 0x1F parses as $1F, which is 31; a bare "0x" is
    // not rewritten and fails.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        converted = "$";
        converted.append(text.substr(2));
        text = converted;
    }
    std::int32_t value = 0;
    // Text that does not parse, trailing letters included, gives def.
    return ParseDecimalOrDollarHex(text, value) ? value : def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const
{
    // Any nonzero number is true; a missing or unparsable value gives def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool IniFile::SectionExists(std::string_view section) const
{
    return Find(section) != nullptr;
}

std::size_t IniFile::KeyCount(std::string_view section) const
{
    const Section* found = Find(section);
    return found ? found->entries.size() : 0;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const
{
    std::vector<std::string> keys;
    if (const Section* found = Find(section)) {
        keys.reserve(found->entries.size());
        for (const Entry& entry : found->entries) {
            keys.emplace_back(View(entry.key));
        }
    }
    return keys;
}

std::vector<std::string> IniFile::ReadSectionValues(std::string_view section) const
{
    std::vector<std::string> lines;
    // Reserving KeyCount lines makes room for one line per entry of the section.
    lines.reserve(KeyCount(section));
    ForEachValue(section, [&lines](std::string_view key, std::string_view value) {
        std::string line;
        line.reserve(key.size() + 1 + value.size());
        line.append(key).append(1, '=').append(value);
        lines.push_back(std::move(line));
    });
    return lines;
}

// Accepts leading spaces only, then either $ with hex digits or an optional sign with decimal
// digits; any other byte, an empty number or a value beyond 32 bits gives false and leaves out
// unchanged.
bool ParseDecimalOrDollarHex(std::string_view text, std::int32_t& out)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (i < text.size() && text[i] == '$') {
        ++i;
        if (i == text.size()) {
            return false;
        }
        std::uint32_t value = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
            // Before each shift the value must fit in 28 bits; leading zeros cost nothing, so
            // "$000000001" is still accepted.
            if (value > 0x0FFFFFFFu) {
                return false;  // more than 32 bits
            }
            value = (value << 4) | digit;
        }
        // Eight hex digits give the full 32 bits, "$FFFFFFFF" being -1.
        out = static_cast<std::int32_t>(value);
        return true;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    // The negative limit is one larger, so -2147483648 parses.
    const std::uint32_t limit = negative ? 2147483648u : 2147483647u;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
        // Checks value*10+digit against limit without overflow: for 2147483648 with no sign, value
        // 214748364 exceeds (2147483647-8)/10 = 214748363 at digit 8, so it fails.
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    // Negating in unsigned arithmetic turns 2147483648 into the int32 minimum without signed
    // overflow.
    out = negative ? static_cast<std::int32_t>(0u - value) : static_cast<std::int32_t>(value);
    return true;
}

}  // namespace platform
