// What verify says of a list's section "Forms" against the upload folder the
// list lies in: each line that updaters cannot read, and each form whose
// file is missing there or has another size than its line says. Updaters
// skip such a line, or drop such a form for the next one or the whole file:
// each costs the clients bytes, so the publisher hears of it.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// One text per unusable line, UTF-8; empty when every line is usable (or
// there is no section).
std::vector<std::string> FormsFindings(std::string_view AListText, const std::filesystem::path& AListFolder);
