/*
 * Builds zstd frames the updater can decode and proves them by decoding. CompressFile streams a
 * file through the encoder while hashing what it reads, so a file changed since its scan is caught
 * by its length or its SHA-256. MakePatch encodes a whole file in one call, with the base as
 * prefix. CheckForm decodes either kind of frame under the updater's window bound, then checks the
 * header, the decoded size and the SHA-256. NewCCtx holds the settings both encoders share, and
 * Checked turns any zstd error code into a TPublishError.
 */
#include "uZstdEncoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

// ZSTD_getFrameHeader and ZSTD_WINDOWLOG_MIN: the frame checked as the
// updater's decoder checks it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "platform/sha256.h"
#include "platform/text.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"
#include "uZstdSink.h"

namespace {

// A 1 MiB buffer, shared by reading in CompressFile and decoding input in CheckForm.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;
constexpr std::uint64_t kWindowMax = std::uint64_t{1} << kZstdWindowLogMax;

struct TCCtxFree {
    void operator()(ZSTD_CCtx* ACtx) const noexcept { ZSTD_freeCCtx(ACtx); }
};
struct TDCtxFree {
    void operator()(ZSTD_DCtx* ACtx) const noexcept { ZSTD_freeDCtx(ACtx); }
};
using TCCtx = std::unique_ptr<ZSTD_CCtx, TCCtxFree>;
using TDCtx = std::unique_ptr<ZSTD_DCtx, TDCtxFree>;

// Returns the code on success, so callers can use the byte counts zstd returns, such as
// compressStream2's remaining-to-flush count.
std::size_t Checked(std::size_t ARc, const char* AWhat)
{
    if (ZSTD_isError(ARc)) {
        throw TPublishError(std::string("zstd: ") + AWhat + ": " + ZSTD_getErrorName(ARc));
    }
    return ARc;
}

TCCtx NewCCtx(int ALevel)
{
    TCCtx cctx(ZSTD_createCCtx());
    if (!cctx) {
        throw TPublishError("zstd: no memory for the encoder");
    }
    Checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, ALevel), "compression level");
    // The header must name the content size, because CheckForm rejects a header whose size differs
    // from the scanned one.
    Checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1), "content size");
    // The updater checks the file's SHA-256; zstd's own checksum adds nothing.
    Checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0), "checksum");
    // No dictionary ID in the header, matching CheckForm's demand that dictID be 0.
    Checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_dictIDFlag, 0), "dictionary ID");
    return cctx;
}

// The index of the highest set bit, i.e. floor(log2). Inputs 0 and 1 give 0, and 5 gives 2.
unsigned HighBit(std::uint64_t AValue)
{
    unsigned bit = 0;
    while (AValue >>= 1) {
        ++bit;
    }
    return bit;
}

// As zstd --patch-from sizes it, for the larger of the two files.
int PatchWindowLog(std::uint64_t ABase, std::uint64_t AFile)
{
    // Example: the larger file is 10,000,000 bytes; its high bit is 23 (2^23 is 8,388,608), so the
    // log is 24 and the 16 MiB window covers the whole file.
    const int log = static_cast<int>(HighBit(std::max(ABase, AFile))) + 1;
    return std::clamp(log, ZSTD_WINDOWLOG_MIN, kZstdWindowLogMax);
}

[[noreturn]] void Changed(const std::string& ADisplay, std::uint64_t AScanned, std::uint64_t ARead)
{
    throw TPublishError(ADisplay + " changed while it was read (" + std::to_string(AScanned) +
                        " bytes when scanned, " + std::to_string(ARead) +
                        " read); publish from a folder that nothing writes to");
}

}  // namespace

std::string PatchBoundProblem(std::uint64_t ABase, std::uint64_t AFile)
{
    // The base bound is tested first, so a base and file that are both too large report only the
    // base.
    if (ABase > static_cast<std::uint64_t>(kZstdMaxBaseBytes)) {
        return "the base is " + std::to_string(ABase) + " bytes; the updater reads a patch's base into memory, at"
               " most " + std::to_string(kZstdMaxBaseBytes) + " bytes (64 MiB)";
    }
    if (AFile > kWindowMax) {
        return "the file is " + std::to_string(AFile) + " bytes; a patch of it would need a zstd window beyond the"
               " updater's " + std::to_string(kWindowMax) + " bytes (2^" + std::to_string(kZstdWindowLogMax) + ")";
    }
    return {};
}

std::optional<std::uint64_t> CompressFile(const std::filesystem::path& AFile, const std::string& ADisplay,
                                          std::uint64_t ASize, const std::string& ASha256, int ALevel,
                                          std::uint64_t ALimit,
                                          const std::function<void(std::string_view)>& AOut)
{
    const TFilePtr file = OpenForReading(AFile);
    if (!file) {
        throw TPublishError("cannot open " + ADisplay + ": " + std::strerror(errno));
    }
    TCCtx cctx = NewCCtx(ALevel);
    // Takes the window zstd would pick for this level and size, but never one above the updater's
    // limit.
    const unsigned window = ZSTD_getCParams(ALevel, ASize, 0).windowLog;
    Checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                                   static_cast<int>(std::min<unsigned>(window, kZstdWindowLogMax))),
            "window");
    // Streamed: the frame names the content size only when it is pledged.
    Checked(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), ASize), "content size");

    const std::unique_ptr<char[]> in(new char[kReadPiece]);
    std::string out(ZSTD_CStreamOutSize(), '\0');
    platform::Sha256 sha;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    for (;;) {
        const std::size_t n = std::fread(in.get(), 1, kReadPiece, file.get());
        if (n < kReadPiece && std::ferror(file.get())) {
            throw TPublishError("cannot read " + ADisplay + ": " + std::strerror(errno));
        }
        read += n;
        // Checked at every piece: growth shows as read passing ASize, and shrinking shows as the
        // final empty read arriving short. With ASize 3 MiB and a file that grew, the fourth piece
        // fails.
        if (read > ASize || (n == 0 && read != ASize)) {
            Changed(ADisplay, ASize, read);
        }
        sha.Update(in.get(), n);
        // The empty read that ends the file switches to ZSTD_e_end, so the last call also closes
        // the frame.
        const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input{in.get(), n, 0};
        std::size_t left = 0;
        do {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            left = Checked(ZSTD_compressStream2(cctx.get(), &output, &input, mode), "compressing");
            written += output.pos;
            // The limit is tested before AOut, so the piece that crosses it is never passed on,
            // though earlier pieces already were.
            if (written > ALimit) {
                return std::nullopt;
            }
            AOut(std::string_view(out.data(), output.pos));
        } while (mode == ZSTD_e_end ? left != 0 : input.pos < input.size);
        if (n == 0) {
            break;
        }
    }
    // A file of the scanned size but different content is caught only here. The comparison is
    // case-insensitive hex.
    if (!platform::SameTextAscii(sha.FinishHex(), ASha256)) {
        Changed(ADisplay, ASize, read);
    }
    return written;
}

std::string MakePatch(std::string_view ABase, std::string_view AFile, int ALevel)
{
    TCCtx cctx = NewCCtx(ALevel);
    Checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, ZSTD_ps_enable),
            "long-distance matching");
    Checked(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, PatchWindowLog(ABase.size(), AFile.size())),
            "window");
    Checked(ZSTD_CCtx_refPrefix(cctx.get(), ABase.data(), ABase.size()), "base");
    // compressBound guarantees that one compress2 call fits; the buffer is then cut to the frame's
    // real size.
    std::string frame(ZSTD_compressBound(AFile.size()), '\0');
    // One call: the frame names the file's size.
    frame.resize(Checked(ZSTD_compress2(cctx.get(), frame.data(), frame.size(), AFile.data(), AFile.size()),
                         "making a patch"));
    return frame;
}

void CheckForm(const std::function<std::size_t(char*, std::size_t)>& ARead, std::string_view ABase,
               std::uint64_t ASize, const std::string& ASha256, const std::string& AWhat)
{
    auto fail = [&](const std::string& AWhy) {
        throw TPublishError("internal error: " + AWhat + " does not decode as the updater would: " + AWhy);
    };
    TDCtx dctx(ZSTD_createDCtx());
    if (!dctx) {
        throw TPublishError("zstd: no memory for the decoder");
    }
    Checked(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax), "window bound");
    if (!ABase.empty()) {
        Checked(ZSTD_DCtx_refPrefix(dctx.get(), ABase.data(), ABase.size()), "base");
    }
    const std::unique_ptr<char[]> in(new char[kReadPiece]);
    std::string out(ZSTD_DStreamOutSize(), '\0');
    platform::Sha256 sha;
    std::uint64_t decoded = 0;
    bool header = false;
    // Starts nonzero so the first bytes are not taken as bytes after the frame. It becomes 0 once
    // the frame is fully decoded.
    std::size_t left = 1;
    for (std::size_t n = ARead(in.get(), kReadPiece); n > 0; n = ARead(in.get(), kReadPiece)) {
        if (!header) {
            // A piece holds the whole header (at most 18 bytes) unless the frame is shorter.
            ZSTD_frameHeader h{};
            // ZSTD_getFrameHeader returns nonzero when it needs more bytes or finds an error.
            // Skippable frames are also refused.
            if (ZSTD_getFrameHeader(&h, in.get(), n) != 0 || h.frameType != ZSTD_frame) {
                fail("no whole zstd frame header");
            }
            if (h.frameContentSize != ASize || h.windowSize > kWindowMax || h.dictID != 0) {
                fail("its header names " + std::to_string(h.frameContentSize) + " bytes, a window of " +
                     std::to_string(h.windowSize) + " and dictionary " + std::to_string(h.dictID));
            }
            header = true;
        }
        ZSTD_inBuffer input{in.get(), n, 0};
        while (input.pos < input.size) {
            if (left == 0) {
                fail("bytes after the frame");
            }
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            left = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (ZSTD_isError(left)) {
                fail(ZSTD_getErrorName(left));
            }
            decoded += output.pos;
            // Checked per output piece, so an oversized frame stops without decoding its rest.
            if (decoded > ASize) {
                fail("more than " + std::to_string(ASize) + " bytes");
            }
            sha.Update(out.data(), output.pos);
        }
    }
    // A frame's last bytes may leave output in the decoder.
    while (header && left != 0) {
        // Empty input asks the decoder to flush. No output while left is still nonzero means the
        // frame needs bytes that never came.
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        left = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(left) || output.pos == 0) {
            fail(ZSTD_isError(left) ? ZSTD_getErrorName(left) : "the frame ends early");
        }
        decoded += output.pos;
        sha.Update(out.data(), output.pos);
    }
    // No header means ARead returned no bytes at all.
    if (!header || decoded != ASize || !platform::SameTextAscii(sha.FinishHex(), ASha256)) {
        fail(std::to_string(decoded) + " bytes of another SHA-256");
    }
}
