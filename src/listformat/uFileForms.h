// The smaller forms of a listed file: a zstd-compressed copy, and patches
// from earlier versions of it. They live in section "Forms", apart from the
// entries (whose values must stay short), one form a line:
//   <the file's SHA-256>.<n>=zst<01><byte count><01><the form's SHA-256>
//   <the file's SHA-256>.<n>=patch<01><byte count><01><the form's SHA-256><01><the base's SHA-256>
// keyed by the SHA-256 of the file they decode to, so that a form is found
// from its entry's sixth field. Readers of the entries never look at this
// section. On the server a form lies at kFormsFolder + "/" + its SHA-256 +
// ".zst": ASCII, and no release file may lie in that folder.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ini.h"

enum class TFormKind { Compressed, Patch };

struct TFileForm {
    TFormKind Kind = TFormKind::Compressed;
    std::int64_t Bytes = 0;   // the form's own size
    std::string Sha256;       // the form's, upper-case hexadecimal
    std::string BaseSha256 = {};  // a patch's base (the file it applies to)
    bool operator==(const TFileForm&) const = default;
};

constexpr char kFormsSection[] = "Forms";
constexpr char kFormsFolder[] = "_forms";

// The forms of a list, by the SHA-256 (upper case) of the file they decode
// to, in list order. A line of another form is skipped: its file still comes
// whole.
std::map<std::string, std::vector<TFileForm>> ReadFileForms(const platform::IniFile& AList);

// The key and value of one line of section "Forms".
std::string FormKey(const std::string& AFileSha256, std::size_t AIndex);
std::string FormValue(const TFileForm& AForm);

// A form's relative path on the server ("\" between names, as the list's
// paths: the download address turns it into "/").
std::string FormPath(const TFileForm& AForm);
