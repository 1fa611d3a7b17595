#include "uAtomicFile.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "uPublishError.h"
#include "uReleaseScan.h"

namespace fs = std::filesystem;

namespace {

// Names that other runs hold are skipped, up to this many.
constexpr int kMaxRetries = 100;

}  // namespace

TAtomicFile::TTemporary::~TTemporary()
{
    if (!Path.empty() && !Kept) {
        std::error_code ec;
        fs::remove(Path, ec);
    }
}

TAtomicFile::TAtomicFile(const fs::path& ATarget) : FTarget(ATarget)
{
    const fs::path dir = ATarget.parent_path().empty() ? fs::path(".") : ATarget.parent_path();
    for (int attempt = 0; !FFile.IsOpen(); ++attempt) {
        // Appended piece by piece: "." + a temporary string trips a false
        // -Wrestrict in GCC 12's optimiser.
        std::string name = ".";
        name.append(Utf8Of(ATarget.filename())).append(".").append(std::to_string(CurrentProcessId()));
        name.append(".").append(std::to_string(attempt)).append(".tmp");
        const fs::path temporary = dir / PathFromUtf8(name);
        FFile = CreateNewFile(temporary);
        if (FFile.IsOpen()) {
            FTemp.Path = temporary;  // ours to remove from here on, and only then
        } else if (errno != EEXIST || attempt >= kMaxRetries) {
            throw TPublishError("cannot write the list in " + Utf8Of(dir) + ": " + std::strerror(errno));
        }
    }
}

void TAtomicFile::Write(std::string_view AData)
{
    if (!FFile.WriteAll(AData)) {
        Fail("cannot write " + Utf8Of(FTemp.Path));
    }
}

void TAtomicFile::Commit()
{
    // On disk before the rename makes it the target; closed before it too,
    // as Windows renames no open file.
    if (!FFile.Sync() || !FFile.Close()) {
        Fail("cannot write " + Utf8Of(FTemp.Path));
    }
    std::error_code ec;
    fs::rename(FTemp.Path, FTarget, ec);
    if (ec) {
        throw TPublishError("cannot replace " + Utf8Of(FTarget) + ": " + ec.message());
    }
    FTemp.Kept = true;
}

void TAtomicFile::Fail(const std::string& AWhat) const
{
    throw TPublishError(AWhat + ": " + std::strerror(errno));
}

void WriteFileAtomically(const fs::path& ATarget, std::string_view AData)
{
    TAtomicFile file(ATarget);
    file.Write(AData);
    file.Commit();
}
