/*
 * Checks each line of the list's "Forms" section by handing it alone to ReadFileForms, then looks
 * for that form's file in the forms folder beside the list and compares its size with the line's
 * byte count. Each problem becomes one text that names the line by its printable key.
 */
#include "uFormsCheck.h"

#include <system_error>

#include "platform/ini.h"
#include "uFileForms.h"
#include "uNameCodec.h"
#include "uReleaseScan.h"

namespace fs = std::filesystem;

std::vector<std::string> FormsFindings(std::string_view AListText, const fs::path& AListFolder)
{
    std::vector<std::string> findings;
    const platform::IniFile list = platform::IniFile::FromText(AListText);
    const TNameCodec codec = MakeCodec("GB2312");
    list.ForEachValue(kFormsSection, [&](std::string_view AKey, std::string_view AValue) {
        const std::string key = Printable(AKey, codec);
        // The line alone, read by the updater's own reader.
        std::string line = "[";
        line.append(kFormsSection).append("]\r\n").append(AKey).append("=").append(AValue).append("\r\n");
        const auto read = ReadFileForms(platform::IniFile::FromText(line));
        if (read.empty()) {
            findings.push_back("forms line " + key + ": not a form that updaters read (zst or patch, its byte"
                               " count and SHA-256, a patch's base SHA-256); they skip the line");
            return;
        }
        // The form is the first entry's first form, and the single line rebuilt above is the only
        // place it can come from.
        const TFileForm& form = read.begin()->second.front();
        const std::string name = std::string(kFormsFolder) + "/" + form.Sha256 + ".zst";
        std::error_code ec;
        // The error_code overload of file_size reports a missing or unreadable file in ec instead
        // of throwing, so the finding can carry ec's message.
        const std::uintmax_t size = fs::file_size(AListFolder / kFormsFolder / (form.Sha256 + ".zst"), ec);
        if (ec) {
            findings.push_back("forms line " + key + ": " + name + " is not in the upload folder beside the list"
                               " (" + ec.message() + "); updaters drop it after its 404 for the next form or the whole file");
        } else if (size != static_cast<std::uintmax_t>(form.Bytes)) {
            findings.push_back("forms line " + key + ": " + name + " is " + std::to_string(size) +
                               " bytes, the line says " + std::to_string(form.Bytes) +
                               "; updaters drop it for the next form or the whole file");
        }
    });
    return findings;
}
