/*
 * Writes the update list in the form the reader parses back: each record joined into one entry
 * text, then the System and DownFiles sections as CR LF lines, keys numbered from 1.
 */
#include "uListWriter.h"

std::string EntryText(const TFileRcd& ARcd)
{
    std::string text =
        ARcd.Name + '\x01' + ARcd.Path + '\x01' + ARcd.Size + '\x01' + ARcd.Version + '\x01' + ARcd.MD5;
    // The sixth field is written, empty if need be, whenever a byte count follows, so the count
    // stays the seventh field: an empty SHA256 with Bytes 1024 gives MD5, 0x01, 0x01, 1024.
    if (!ARcd.SHA256.empty() || ARcd.Bytes >= 0) {
        text += '\x01' + ARcd.SHA256;
    }
    if (ARcd.Bytes >= 0) {
        text += '\x01' + std::to_string(ARcd.Bytes);
    }
    return text;
}

std::string FormatUpdateList(std::uint8_t AKind, const std::vector<TFileRcd>& ARecords,
                             const std::vector<std::pair<std::string, std::string>>& ASystem)
{
    std::string text = "[System]\r\nUpdateKind=" + std::to_string(AKind) + "\r\n";
    for (const auto& [key, value] : ASystem) {
        text += key;
        text += '=';
        text += value;
        text += "\r\n";
    }
    text += "\r\n[DownFiles]\r\n";
    for (std::size_t i = 0; i < ARecords.size(); ++i) {
        text += std::to_string(i + 1) + "=" + EntryText(ARecords[i]) + "\r\n";
    }
    return text;
}
