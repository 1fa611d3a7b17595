#include "platform/ini.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files.h"

namespace platform {

namespace {

// The blanks the profile functions strip around names and values; 0x1A is the
// DOS end-of-file byte that old editors leave behind. 0x01 is not one of them:
// it is the update list's field separator.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1a';
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string LowerKey(std::string_view name)
{
    std::string out(name);
    for (char& c : out) {
        c = LowerAscii(c);
    }
    return out;
}

// [begin, end) of the text with blanks removed at both ends, cut at a NUL
// first when the text has any.
void Clip(const char* text, bool hasNul, std::size_t& begin, std::size_t& end)
{
    if (const void* nul = hasNul ? std::memchr(text + begin, '\0', end - begin) : nullptr) {
        end = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    }
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& out)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    out.clear();
    // One read of the size the file has; the loop also takes a file that grew.
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long size = std::ftell(file.get());
        if (size > 0) {
            out.reserve(static_cast<std::size_t>(size) + 1);
        }
        std::rewind(file.get());
    }
    char chunk[64 * 1024];
    for (;;) {
        std::size_t room = out.capacity() - out.size();
        if (room > 0) {
            const std::size_t old = out.size();
            out.resize(out.capacity());
            const std::size_t got = std::fread(out.data() + old, 1, room, file.get());
            out.resize(old + got);
            if (got < room) {
                return std::ferror(file.get()) == 0;
            }
        } else {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
            out.append(chunk, got);
            if (got < sizeof chunk) {
                return std::ferror(file.get()) == 0;
            }
        }
    }
}

}  // namespace

IniFile::IniFile(const std::string& fileName)
{
    if (ReadWholeFile(NativePath(fileName), text_)) {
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

void IniFile::Parse()
{
    const char* const text = text_.data();
    const std::size_t size = text_.size();
    std::size_t pos = 0;
    if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        pos = 3;
    }
    const bool hasNul = std::memchr(text, '\0', size) != nullptr;
    constexpr std::size_t kNoSection = static_cast<std::size_t>(-1);
    std::size_t current = kNoSection;  // an index: sections_ grows while lines are read
    // A line ends at LF, CR LF or a lone CR: find the next LF quickly, then
    // look for a CR before it. The LF found is kept, so that a text of lone
    // CRs is not searched to its end again for every line.
    std::size_t lf = 0;
    bool lfKnown = false;
    while (pos < size) {
        if (!lfKnown || lf < pos) {
            const void* found = std::memchr(text + pos, '\n', size - pos);
            lf = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : size;
            lfKnown = true;
        }
        std::size_t end = lf;
        std::size_t next = lf < size ? lf + 1 : size;
        if (const void* cr = std::memchr(text + pos, '\r', end - pos)) {
            end = static_cast<std::size_t>(static_cast<const char*>(cr) - text);
            next = (end + 1 < size && text[end + 1] == '\n') ? end + 2 : end + 1;
        }
        std::size_t begin = pos;
        pos = next;

        while (begin < end && IsBlank(text[begin])) {
            ++begin;
        }
        if (begin == end || text[begin] == ';') {
            continue;
        }
        if (text[begin] == '[') {
            std::size_t close = end;
            while (close > begin && text[close - 1] != ']') {
                --close;
            }
            if (close == begin) {
                continue;  // no "]": not a section header
            }
            std::size_t nameBegin = begin + 1;
            std::size_t nameEnd = close - 1;
            Clip(text, hasNul, nameBegin, nameEnd);
            const Span name{nameBegin, nameEnd - nameBegin};
            auto [it, added] = index_.try_emplace(LowerKey(View(name)), sections_.size());
            if (added) {
                sections_.push_back(Section{name, {}});
            }
            current = it->second;
            continue;
        }
        if (current == kNoSection) {
            continue;
        }
        const void* eq = std::memchr(text + begin, '=', end - begin);
        if (eq == nullptr) {
            continue;
        }
        const std::size_t eqPos = static_cast<std::size_t>(static_cast<const char*>(eq) - text);
        std::size_t keyBegin = begin;
        std::size_t keyEnd = eqPos;
        Clip(text, hasNul, keyBegin, keyEnd);
        std::size_t valueBegin = eqPos + 1;
        std::size_t valueEnd = end;
        Clip(text, hasNul, valueBegin, valueEnd);
        if (valueEnd - valueBegin >= 2 && (text[valueBegin] == '"' || text[valueBegin] == '\'') &&
            text[valueEnd - 1] == text[valueBegin]) {
            ++valueBegin;
            --valueEnd;
        }
        if (valueEnd - valueBegin > kMaxValueBytes) {
            valueEnd = valueBegin + kMaxValueBytes;
        }
        sections_[current].entries.push_back(Entry{{keyBegin, keyEnd - keyBegin}, {valueBegin, valueEnd - valueBegin}});
    }
}

const IniFile::Section* IniFile::Find(std::string_view section) const
{
    const auto it = index_.find(LowerKey(section));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

const IniFile::Entry* IniFile::Find(std::string_view section, std::string_view key) const
{
    const Section* found = Find(section);
    if (found == nullptr) {
        return nullptr;
    }
    for (const Entry& entry : found->entries) {
        if (EqualNoCase(View(entry.key), key)) {
            return &entry;
        }
    }
    return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const
{
    const Entry* entry = Find(section, key);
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
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        converted = "$";
        converted.append(text.substr(2));
        text = converted;
    }
    std::int32_t value = 0;
    return ParseDelphiInt(text, value) ? value : def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const
{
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
    lines.reserve(KeyCount(section));
    ForEachValue(section, [&lines](std::string_view key, std::string_view value) {
        std::string line;
        line.reserve(key.size() + 1 + value.size());
        line.append(key).append(1, '=').append(value);
        lines.push_back(std::move(line));
    });
    return lines;
}

bool ParseDelphiInt(std::string_view text, std::int32_t& out)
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
    const std::uint32_t limit = negative ? 2147483648u : 2147483647u;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = negative ? static_cast<std::int32_t>(0u - value) : static_cast<std::int32_t>(value);
    return true;
}

}  // namespace platform
