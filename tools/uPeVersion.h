// The file version of a Windows executable or DLL, read from the fixed part
// (VS_FIXEDFILEINFO) of its version resource, by walking the PE headers and
// the resource directory ourselves so that the tool runs on any system.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Random access to the bytes of a file; false when the range is not there.
class TByteSource {
public:
    virtual ~TByteSource() = default;
    virtual std::uint64_t Size() const = 0;
    virtual bool ReadAt(std::uint64_t AOffset, void* ABuffer, std::size_t ASize) = 0;
};

// "major.minor.build.revision" of the file version; empty when the bytes
// are no PE image, have no version resource or a malformed one, or the
// version is 0.0.0.0 (which the updater shows as empty anyway).
std::string ReadPeFileVersion(TByteSource& ASource);

// Whether a file name (UTF-8) is one whose version is read: .exe and .dll,
// in any case.
bool HasVersionResourceKind(const std::string& AFileName);
