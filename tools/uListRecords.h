// The list's records of a release's files, and the warnings about what a
// client would rarely want from them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uFileHasher.h"
#include "uFileRcd.h"
#include "uReleaseScan.h"

// "1.5 KB": the size as the wizard shows it.
std::string SizeText(std::uint64_t ABytes);

// One record per file, in the scan's order, from the files' digests. Throws
// TPublishError naming every file whose entry is longer than the updater
// reads; warns about a file's place that is rarely meant (Note.txt, the
// updater's own files and folders, a long path).
std::vector<TFileRcd> MakeRecords(const TReleaseScan& AScan, const std::vector<THashResult>& AHashes,
                                  std::vector<std::string>& AWarnings);

// Warns when an updater that reads the list's keys through the Win32
// profile functions' 16 KiB buffer would see fewer than ACount entries.
void WarnAboutKeyBuffer(std::size_t ACount, std::vector<std::string>& AWarnings);
