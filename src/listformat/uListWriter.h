// The update list written: the text that ReadDownFiles and ReadUpdateKind
// read back as the records and the kind it was made from.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "uFileRcd.h"

// Name, Path, Size, Version and MD5 joined by 0x01, then the SHA-256 when
// the record has one or a byte count, and the byte count when it has one.
std::string EntryText(const TFileRcd& ARcd);

// The whole list: "[System]" with "UpdateKind" and ASystem's keys, then
// "[DownFiles]" with the keys 1, 2, 3... in the records' order; lines end
// CR LF.
std::string FormatUpdateList(std::uint8_t AKind, const std::vector<TFileRcd>& ARecords,
                             const std::vector<std::pair<std::string, std::string>>& ASystem = {});
