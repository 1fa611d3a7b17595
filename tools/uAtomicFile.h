// A file written whole or not at all, for every file the publisher's tool
// writes (lists, signatures, notes): the bytes go to a temporary beside the
// target, made new (never over another's file), put on disk and only then
// renamed over the target. A failure at any point leaves the old file whole.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "uToolPlatform.h"

class TAtomicFile {
public:
    // Makes the temporary in ATarget's folder; throws TPublishError "cannot
    // write the list in FOLDER: cause" when it cannot.
    explicit TAtomicFile(const std::filesystem::path& ATarget);
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;

    // Throws TPublishError naming the temporary and the cause.
    void Write(std::string_view AData);
    // Puts the bytes on disk, then renames the temporary over the target.
    // Throws TPublishError; destroyed without it, the temporary is removed.
    void Commit();

private:
    // Removes the file it names unless it became the target; declared
    // before the descriptor, so the file is closed before it is removed.
    struct TTemporary {
        std::filesystem::path Path;  // empty until the file is made
        bool Kept = false;
        TTemporary() = default;
        TTemporary(const TTemporary&) = delete;
        TTemporary& operator=(const TTemporary&) = delete;
        ~TTemporary();
    };

    [[noreturn]] void Fail(const std::string& AWhat) const;

    std::filesystem::path FTarget;
    TTemporary FTemp;
    TFileDescriptor FFile;
};

// AData as the whole of ATarget, through a TAtomicFile.
void WriteFileAtomically(const std::filesystem::path& ATarget, std::string_view AData);
