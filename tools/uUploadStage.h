// The upload folder of a release: laid out as the download server must
// serve it, every listed file at its path, the list written last.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "uFileHasher.h"
#include "uFileRcd.h"
#include "uReleaseScan.h"

// What signing adds beside the list: the notes and the signature.
struct TSignedParts {
    std::filesystem::path Notes;  // the notes file given; empty when none
    std::string NotesText;
    std::string Signature;  // DER; empty when unsigned
};

// Copies every file to its place below AUpload and digests the copies, then
// writes the list there: a server that serves the folder while it fills
// never offers a list whose files are not all in place.
// AFiles and ARecords in the same order; throws TPublishError naming the
// file that cannot be copied or that changed while it was.
void StageUpload(const std::filesystem::path& AUpload, const std::vector<TReleaseFile>& AFiles,
                 const std::vector<TFileRcd>& ARecords, const std::string& AListText, const std::string& AListName,
                 const THashOptions& AHash, const TSignedParts& ASigned);
