/*
 * Reads and writes the lines of the "Forms" section. ReadFileForms walks every key of that section
 * and keeps a line only when its key starts with a SHA-256 and a dot, and its value splits on 0x01
 * into a well-formed zst or patch form. Kept forms are grouped by the upper-cased hash of the
 * file, in the order ForEachValue reports them. A malformed line is dropped without a message.
 * FormKey and FormValue build a line in the same layout, and FormPath builds a form's path on the
 * server.
 */
#include "uFileForms.h"


#include "platform/text.h"

namespace {

// A SHA-256 in hexadecimal is exactly 64 digits.
bool IsSha256(std::string_view AText)
{
    return AText.size() == 64 && platform::IsHexText(AText);
}

// Only ASCII a..z change, so lower-case and upper-case hashes compare equal after this.
std::string Upper(std::string_view AText)
{
    std::string out(AText);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Capped at 18 digits so value * 10 cannot overflow: 999999999999999999 still fits in int64. Empty
// text and any non-digit are refused.
bool ParseCount(std::string_view AText, std::int64_t& AValue)
{
    if (AText.empty() || AText.size() > 18) {
        return false;
    }
    std::int64_t value = 0;
    for (const char c : AText) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    AValue = value;
    return true;
}

// Splits on 0x01 and trims each field: "zst\x01 5\x01h" gives "zst", "5", "h", and an empty text
// gives one empty field.
std::vector<std::string_view> Fields(std::string_view AText)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        // At npos, substr takes everything from start onward as the last field.
        const std::size_t end = AText.find('\x01', start);
        fields.push_back(platform::TrimControlView(AText.substr(start, end - start)));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

}  // namespace

std::map<std::string, std::vector<TFileForm>> ReadFileForms(const platform::IniFile& AList)
{
    std::map<std::string, std::vector<TFileForm>> forms;
    AList.ForEachValue(kFormsSection, [&](std::string_view AKey, std::string_view AValue) {
        const std::string_view key = platform::TrimControlView(AKey);
        const std::size_t dot = key.find('.');
        if (dot == std::string_view::npos || !IsSha256(key.substr(0, dot))) {
            return;
        }
        const std::vector<std::string_view> f = Fields(platform::TrimControlView(AValue));
        TFileForm form;
        // A zst form has exactly 3 fields and a patch has exactly 4; any other count drops the
        // line.
        if (f.size() == 3 && f[0] == "zst") {
            form.Kind = TFormKind::Compressed;
        } else if (f.size() == 4 && f[0] == "patch" && IsSha256(f[3])) {
            form.Kind = TFormKind::Patch;
            form.BaseSha256 = Upper(f[3]);
        } else {
            return;
        }
        if (!ParseCount(f[1], form.Bytes) || !IsSha256(f[2])) {
            return;
        }
        form.Sha256 = Upper(f[2]);
        // The key is upper-cased, so a lower-case key groups with the upper-case hash it matches.
        forms[Upper(key.substr(0, dot))].push_back(std::move(form));
    });
    return forms;
}

std::string FormKey(const std::string& AFileSha256, std::size_t AIndex)
{
    // For example, hash "ab…" and index 2 give "AB….2".
    std::string key = Upper(AFileSha256);
    key.push_back('.');
    key.append(std::to_string(AIndex));
    return key;
}

// Writes the fields in the order ReadFileForms expects; BaseSha256 is written only for a patch.
std::string FormValue(const TFileForm& AForm)
{
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on the
    // concatenation in its MinGW release build.
    std::string value = AForm.Kind == TFormKind::Patch ? "patch" : "zst";
    value.push_back('\x01');
    value.append(std::to_string(AForm.Bytes));
    value.push_back('\x01');
    value.append(AForm.Sha256);
    if (AForm.Kind == TFormKind::Patch) {
        value.push_back('\x01');
        value.append(AForm.BaseSha256);
    }
    return value;
}

// Both kinds use the same name: "_forms\" followed by the form's SHA-256 and ".zst".
std::string FormPath(const TFileForm& AForm)
{
    std::string path = kFormsFolder;
    path.push_back('\\');
    path.append(AForm.Sha256).append(".zst");
    return path;
}
