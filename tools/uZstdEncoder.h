// zstd frames that the updater's decoder takes (uZstdSink.h): one frame that
// names its content size, with a window of at most 2^kZstdWindowLogMax and
// no dictionary ID. libzstd's encoder, on the build server only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Why the updater could not apply a patch from a base of ABase bytes to a
// file of AFile bytes (a base beyond kZstdMaxBaseBytes, or a file beyond the
// decoder's window, which must hold it whole for the base to stay in reach),
// or empty when it could.
std::string PatchBoundProblem(std::uint64_t ABase, std::uint64_t AFile);

// The compressed copy of AFile, whose scan found ASize bytes with SHA-256
// ASha256, written through AOut piece by piece. Nothing (the copy stopped
// early) once the frame passes ALimit bytes. Throws TPublishError when the
// file cannot be read or is not what its scan found.
std::optional<std::uint64_t> CompressFile(const std::filesystem::path& AFile, const std::string& ADisplay,
                                          std::uint64_t ASize, const std::string& ASha256, int ALevel,
                                          std::uint64_t ALimit,
                                          const std::function<void(std::string_view)>& AOut);

// The patch that turns ABase into AFile, as zstd -ALevel --long --patch-from
// makes it: the base as the frame's prefix, long-distance matching, the
// window of the larger of the two (see PatchBoundProblem first).
std::string MakePatch(std::string_view ABase, std::string_view AFile, int ALevel);

// Decodes a frame (read by ARead: bytes into the buffer, 0 at the end) from
// ABase as the updater does, within its window: throws TPublishError, naming
// AWhat, unless its header names ASize bytes and it decodes to ASize bytes of
// SHA-256 ASha256.
void CheckForm(const std::function<std::size_t(char*, std::size_t)>& ARead, std::string_view ABase,
               std::uint64_t ASize, const std::string& ASha256, const std::string& AWhat);
