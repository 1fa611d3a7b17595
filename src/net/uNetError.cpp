/*
 * Formats values for ENetError messages: time limits as seconds, and outside bytes as text that
 * can be shown.
 */
#include "uNetError.h"

#include <cstdio>

#include "platform/text.h"

std::string SecondsText(unsigned AMs)
{
    char text[32];
    // 60000 gives "60 s", 1500 gives "1.5 s".
    if (AMs % 1000 == 0) {
        std::snprintf(text, sizeof text, "%u s", AMs / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f s", AMs / 1000.0);
    }
    return text;
}

std::string PrintableText(const std::string& AText, std::size_t AMax)
{
    std::string out;
    const std::size_t n = AText.size();
    std::size_t i = 0;
    // AMax counts output characters, so an escaped byte uses four of them; "..." marks input left
    // unread.
    for (; i < n && out.size() < AMax; ++i) {
        const auto c = static_cast<unsigned char>(AText[i]);
        // A GB2312 pair is copied whole and both of its bytes skipped.
        const bool gbPair = i + 1 < n && platform::IsGb2312Pair(c, static_cast<unsigned char>(AText[i + 1]));
        if (gbPair) {
            out += AText.substr(i, 2);
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (i < n) {
        out += "...";
    }
    return out;
}
