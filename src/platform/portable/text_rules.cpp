/*
 * Byte-level text helpers that fold, compare and split text without breaking two-byte characters.
 * The ASCII folding and comparison skip the byte after any byte IsCp936LeadByte accepts, so a
 * second byte that looks like a letter is left as it is. IsAnsiLeadByte uses the code page set by
 * SetAnsiCodePage, or the system's rule while that is 0. TextLines walks a view one line at a
 * time, and SplitLines copies out each line it yields.
 */
#include <atomic>
#include <cstring>

#include "internal.h"
#include "platform/text.h"

namespace platform {

namespace {

// 0 means no code page was chosen. It is stored and loaded with relaxed order because no other
// data is published with it.
std::atomic<unsigned> g_ansiCodePage{0};

template <char (*Fold)(char)>
std::string FoldAscii(std::string_view text)
{
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A lead byte in the last position is kept, and the loop then ends.
        if (IsCp936LeadByte(static_cast<unsigned char>(out[i]))) {
            ++i;  // the second byte of the character may look like a letter
        } else {
            out[i] = Fold(out[i]);
        }
    }
    return out;
}

}  // namespace

bool detail::IsLeadByteOf(unsigned codePage, unsigned char c)
{
    // Lead-byte ranges for the code pages listed here. Any other code page has no lead bytes, so
    // 0x85 is a lead under 932 but not under an unlisted page.
    switch (codePage) {
    case 932:
        return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
        return c >= 0x81 && c <= 0xFE;
    default:
        return false;
    }
}

bool IsAnsiLeadByte(unsigned char c)
{
    const unsigned chosen = g_ansiCodePage.load(std::memory_order_relaxed);
    return chosen != 0 ? detail::IsLeadByteOf(chosen, c) : detail::IsSystemLeadByte(c);
}

void SetAnsiCodePage(unsigned codePage)
{
    g_ansiCodePage.store(codePage, std::memory_order_relaxed);
}

std::string LowerAscii(std::string_view text)
{
    return FoldAscii<LowerAsciiChar>(text);
}

std::string UpperAscii(std::string_view text)
{
    return FoldAscii<UpperAsciiChar>(text);
}

bool SameTextAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A lead byte is no letter: equal leads begin the same character in
        // both, and its second bytes must be equal as they are.
        if (IsCp936LeadByte(static_cast<unsigned char>(a[i]))) {
            // A lead byte in the last position is compared on its own.
            if (a[i] != b[i] || (i + 1 < a.size() && a[i + 1] != b[i + 1])) {
                return false;
            }
            ++i;
        } else if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsHexText(std::string_view text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The result points into text, so it is valid only while text is. Empty or all-blank input gives
// an empty view.
std::string_view TrimView(std::string_view text, bool (*isBlank)(char))
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string TrimControl(std::string_view text)
{
    return std::string(TrimControlView(text));
}

bool TextLines::Next(std::string_view& line)
{
    const char* const text = text_.data();
    const std::size_t size = text_.size();
    // Text that ends in a line break therefore yields no empty last line: "x\n" gives only "x".
    if (pos_ >= size) {
        return false;
    }
    // Lines mostly end at LF: find that quickly, then look for a CR before it.
    if (!lfKnown_ || lf_ < pos_) {
        const void* found = std::memchr(text + pos_, '\n', size - pos_);
        lf_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : size;
        lfKnown_ = true;
    }
    std::size_t end = lf_;
    std::size_t next = lf_ < size ? lf_ + 1 : size;
    if (const void* cr = std::memchr(text + pos_, '\r', end - pos_)) {
        end = static_cast<std::size_t>(static_cast<const char*>(cr) - text);
        next = (end + 1 < size && text[end + 1] == '\n') ? end + 2 : end + 1;
    }
    line = text_.substr(pos_, end - pos_);
    pos_ = next;
    return true;
}

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    TextLines reader(text);
    for (std::string_view line; reader.Next(line);) {
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace platform
