// The INI reader on arbitrary bytes: every read API, with checks of what the
// profile rules promise about the values it returns.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ini.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

void ReadAll(const platform::IniFile& AIni, const std::string& ASection, const std::string& AKey)
{
    // No value holds a line end, so this default cannot be a value.
    const std::string missing = "\n";
    const std::string value = AIni.ReadString(ASection, AKey, missing);
    if (value != missing) {
        Check(value.size() <= platform::IniFile::kMaxValueBytes);
        Check(value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    }
    const std::int32_t number = AIni.ReadInteger(ASection, AKey, 7);
    std::int32_t parsed = 0;
    if (value != missing && platform::ParseDecimalOrDollarHex(value, parsed)) {
        Check(number == parsed);
    }
    (void)AIni.ReadBool(ASection, AKey, true);

    const std::vector<std::string> keys = AIni.ReadSection(ASection);
    const std::vector<std::string> lines = AIni.ReadSectionValues(ASection);
    Check(keys.size() == lines.size());
    Check(keys.empty() || AIni.SectionExists(ASection));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Every listed key is found, and its line starts with it.
        Check(AIni.ReadString(ASection, keys[i], missing) != missing);
        Check(lines[i].compare(0, keys[i].size(), keys[i]) == 0 && lines[i][keys[i].size()] == '=');
        Check(keys[i].find('=') == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(32);
    const std::string key = input.ConsumeRandomLengthString(32);
    const std::string text = input.ConsumeRemainingBytesAsString();
    const platform::IniFile ini = platform::IniFile::FromText(text);
    Check(ini.Loaded());
    ReadAll(ini, section, key);
    ReadAll(ini, "DownFiles", "1");
    ReadAll(ini, "System", "UpdateKind");
    ReadAll(ini, "Config", "DownUrl");
    ReadAll(ini, "SocksParam", "SocksPort");
    return 0;
}
