// The zstd sink: frames made by the zstd command (zstd_vectors.h, both
// builds) and, natively, by libzstd's encoder decoded in pieces of every
// size; each refusal with its failure and nothing beyond the bound written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/pump.h"
#include "uZstdSink.h"
#include "zstd_contents.h"
#include "zstd_vectors.h"

#ifdef UPDATE_ZSTD_ENCODER
#include <zstd.h>
#endif

namespace {

using namespace zstd_contents;

std::string Zeros()
{
    return std::string(std::size_t{4} << 20, '\0');
}

// A sink that records what it got and, from a given write on, fails.
class TRecordSink : public TDataSink {
public:
    // Only the call whose count before the increment equals FailAt throws, and nothing from it is
    // recorded. Later calls would record again, so any repeated failure after it has to come from
    // the sink under test.
    void Write(const void* AData, std::size_t ASize) override
    {
        if (Writes++ == FailAt) {
            throw platform::OsError("disk full", 112);
        }
        // Largest keeps the biggest single write, which the pump test checks against
        // kZstdPieceBytes.
        Largest = std::max(Largest, ASize);
        Data.append(static_cast<const char*>(AData), ASize);
    }
    std::string Data;
    std::size_t Writes = 0;
    std::size_t Largest = 0;
    // Cast from -1, this is the largest size_t, so Writes never reaches it and no write fails
    // unless a test lowers it.
    std::size_t FailAt = static_cast<std::size_t>(-1);
};

// Out is what reached the next sink, and an empty Failure means the frame decoded. AtFinish is set
// once every piece went in without a throw, so a failure seen with it set came from Finish.
struct TOutcome {
    std::string Out;
    std::optional<TZstdFailure> Failure;
    std::string Message;
    bool AtFinish = false;
    // A call after the failure threw the same failure again.
    bool Repeats = false;
};

// Decodes AFrame fed in pieces of APiece bytes, then Finish.
TOutcome Decode(const std::string& AFrame, std::int64_t AExpected, const std::string& ABase, std::size_t APiece)
{
    TOutcome outcome;
    TRecordSink out;
    TZstdSink sink(out, AExpected, ABase);
    std::size_t at = 0;
    try {
        // The last piece is clamped to what is left, and a piece of 1 << 30 sends the whole frame
        // in one Write. An empty frame skips the loop and goes straight to Finish.
        for (; at < AFrame.size(); at += APiece) {
            sink.Write(AFrame.data() + at, std::min(APiece, AFrame.size() - at));
        }
        // Set before Finish so that a throw from Finish can be told apart from a throw inside the
        // Write loop.
        outcome.AtFinish = true;
        sink.Finish();
        EXPECT_TRUE(sink.Done());
    } catch (const EZstdError& e) {
        outcome.Failure = e.Failure();
        outcome.Message = e.what();
        // After a refusal, Finish must throw the same failure with the same message. If it returns
        // normally, Repeats stays false.
        try {
            sink.Finish();
        } catch (const EZstdError& again) {
            outcome.Repeats = again.Failure() == e.Failure() && std::string(again.what()) == e.what();
        }
    }
    // Decoded must equal the bytes the next sink actually got, both on success and after a
    // refusal.
    EXPECT_EQ(sink.Decoded(), static_cast<std::int64_t>(out.Data.size()));
    outcome.Out = out.Data;
    return outcome;
}

// Pieces of 1 and 3 bytes split the magic and header across calls. 1 << 30 is larger than every
// frame here, so that case is a single call.
const std::vector<std::size_t> kPieces = {1, 3, 4096, std::size_t{1} << 30};

struct TRoundTrip {
    const char* Name;
    std::string Frame;
    std::string Base;
    std::string Content;
};

// Each case declares exactly its content's size. The contents are compared with == so that a
// mismatch prints only the two sizes, not megabytes of text.
void ExpectRoundTrips(const std::vector<TRoundTrip>& ACases, const std::vector<std::size_t>& APieces)
{
    for (const TRoundTrip& c : ACases) {
        for (std::size_t piece : APieces) {
            SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
            const TOutcome got = Decode(c.Frame, static_cast<std::int64_t>(c.Content.size()), c.Base, piece);
            EXPECT_FALSE(got.Failure) << got.Message;
            EXPECT_TRUE(got.Out == c.Content) << got.Out.size() << " bytes out of " << c.Content.size();
        }
    }
}

TEST(ZstdSink, DecodesFramesOfTheZstdCommandInAnyPieces)
{
    ExpectRoundTrips({
                         {"content size in the header", Frame(zstd_vectors::kPlain), "", Small()},
                         {"no content size", Frame(zstd_vectors::kStreamed), "", Small()},
                         {"window at the bound", Frame(zstd_vectors::kWindow26), "", Small()},
                         {"patch from its base", Frame(zstd_vectors::kPatch), Base(), New()},
                         {"4 MiB from 146 bytes", Frame(zstd_vectors::kZeros), "", Zeros()},
                     },
                     kPieces);
}

struct TRefusal {
    const char* Name;
    std::string Frame;
    std::string Base;
    std::int64_t Expected;
    TZstdFailure Failure;
    // Refused on the header: not a byte decoded.
    bool NothingOut;
};

// XOR with 0x20 toggles one bit of one byte. The frame is taken by value, so the caller's copy
// stays intact.
std::string Flipped(std::string AFrame, std::size_t AAt)
{
    AFrame[AAt] = static_cast<char>(AFrame[AAt] ^ 0x20);
    return AFrame;
}

TEST(ZstdSink, RefusesEachFaultWithItsFailure)
{
    const std::string plain = Frame(zstd_vectors::kPlain);
    const std::string streamed = Frame(zstd_vectors::kStreamed);
    const std::string patch = Frame(zstd_vectors::kPatch);
    const auto small = static_cast<std::int64_t>(Small().size());
    const auto fresh = static_cast<std::int64_t>(New().size());
    std::string otherBase = Base();
    otherBase.replace(otherBase.find("\n777\n"), 5, "\n778\n");
    // A skippable frame: its magic, a length of 4, four bytes.
    const std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00" "abcd", 12);

    // NothingOut is set only for cases refused before any content could be produced. Expected is
    // the size announced to the sink, not necessarily the length of the frame.
    const std::vector<TRefusal> cases = {
        {"a byte flipped in a block", Flipped(plain, plain.size() / 2), "", small, TZstdFailure::Corrupt, false},
        {"the checksum flipped", Flipped(plain, plain.size() - 1), "", small, TZstdFailure::Corrupt, false},
        {"a patch on another base", patch, otherBase, fresh, TZstdFailure::Corrupt, false},
        {"a patch without its base", patch, "", fresh, TZstdFailure::Corrupt, false},
        {"no zstd frame", "PK\x03\x04 an archive", "", 17, TZstdFailure::Corrupt, true},
        {"a skippable frame", skippable, "", 4, TZstdFailure::Corrupt, true},
        {"a second frame after the first", plain + plain, "", small, TZstdFailure::Corrupt, false},
        {"a byte after the frame", plain + "x", "", small, TZstdFailure::Corrupt, false},
        {"a header announcing one byte more", plain, "", small + 1, TZstdFailure::ContentSize, true},
        {"a header announcing one byte less", plain, "", small - 1, TZstdFailure::ContentSize, true},
        {"a patch announcing another size", patch, Base(), fresh - 100, TZstdFailure::ContentSize, true},
        {"an unannounced frame ending short", streamed, "", small + 1, TZstdFailure::ContentSize, false},
        {"an unannounced frame one byte too long", streamed, "", small - 1, TZstdFailure::TooLong, false},
        {"an unannounced frame far too long", streamed, "", 10, TZstdFailure::TooLong, false},
        {"a window beyond the bound", Frame(zstd_vectors::kWindow27), "", small, TZstdFailure::Window, true},
        {"nothing at all", "", "", 0, TZstdFailure::Truncated, true},
        {"cut inside the magic", plain.substr(0, 3), "", small, TZstdFailure::Truncated, true},
        {"cut inside the header", plain.substr(0, 5), "", small, TZstdFailure::Truncated, true},
        {"cut in the middle", plain.substr(0, plain.size() / 2), "", small, TZstdFailure::Truncated, false},
        {"cut before the checksum", plain.substr(0, plain.size() - 4), "", small, TZstdFailure::Truncated, false},
        {"the last byte missing", plain.substr(0, plain.size() - 1), "", small, TZstdFailure::Truncated, false},
        {"a patch cut short", patch.substr(0, patch.size() - 1), Base(), fresh, TZstdFailure::Truncated, false},
    };
    for (const TRefusal& c : cases) {
        for (std::size_t piece : kPieces) {
            SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
            const TOutcome got = Decode(c.Frame, c.Expected, c.Base, piece);
            // A case that decodes is itself a test failure, and continue avoids dereferencing the
            // empty optional.
            if (!got.Failure) {
                ADD_FAILURE() << "decoded " << got.Out.size() << " bytes";
                continue;
            }
            EXPECT_EQ(*got.Failure, c.Failure) << got.Message;
            // Every failure other than Truncated must be raised by a Write, and Truncated only by
            // Finish. This holds even for an unannounced frame ending short, whose end is seen
            // inside Write.
            EXPECT_EQ(got.AtFinish, c.Failure == TZstdFailure::Truncated) << got.Message;
            EXPECT_TRUE(got.Repeats);
            // Even a refused frame must never hand the next sink more than the announced size.
            EXPECT_LE(static_cast<std::int64_t>(got.Out.size()), c.Expected);
            if (c.NothingOut) {
                EXPECT_EQ(got.Out.size(), 0u);
            }
        }
    }
}

// Fed one byte at a time with bounds 0, 1 and one byte under the real size, the sink must refuse
// with TooLong. Whatever it wrote must be a prefix of Small() no longer than the bound.
TEST(ZstdSink, OutputStopsAtTheBound)
{
    // What reached the next sink before the refusal is the frame's own start.
    const std::string unannounced = Frame(zstd_vectors::kStreamed);
    const std::string small = Small();
    for (std::int64_t bound : {std::int64_t{0}, std::int64_t{1}, static_cast<std::int64_t>(small.size()) - 1}) {
        SCOPED_TRACE(bound);
        const TOutcome cut = Decode(unannounced, bound, "", 1);
        ASSERT_TRUE(cut.Failure);
        EXPECT_EQ(*cut.Failure, TZstdFailure::TooLong);
        EXPECT_LE(static_cast<std::int64_t>(cut.Out.size()), bound);
        EXPECT_EQ(cut.Out, small.substr(0, cut.Out.size()));
    }
}

TEST(ZstdSink, AFailureOfTheNextSinkPassesUnchangedAndStays)
{
    TRecordSink out;
    // Counting from zero, the third write to the next sink throws.
    out.FailAt = 2;
    TZstdSink sink(out, static_cast<std::int64_t>(Zeros().size()));
    const std::string frame = Frame(zstd_vectors::kZeros);
    // The next sink's OsError must come through as it is, not wrapped in an EZstdError.
    EXPECT_THROW(sink.Write(frame.data(), frame.size()), platform::OsError);
    EXPECT_EQ(sink.Decoded(), static_cast<std::int64_t>(out.Data.size()));
    // Two writes succeeded before the failure, so some data got through and Decoded must count
    // exactly that.
    EXPECT_GT(out.Data.size(), 0u);
    // TRecordSink would accept these calls again, so the sink itself must keep rethrowing the next
    // sink's failure.
    EXPECT_THROW(sink.Write(frame.data(), 1), platform::OsError);
    EXPECT_THROW(sink.Finish(), platform::OsError);
}

TEST(ZstdSink, WritesPiecesWithThePumpBetween)
{
    int pumped = 0;
    std::uint64_t now = 0;
    // The clock moves forward on every reading, so time always appears to have passed between
    // pieces.
    const platform::ThreadPump pump([&] { ++pumped; }, 1, [&] { return ++now; });
    TRecordSink out;
    const std::string zeros = Zeros();
    TZstdSink sink(out, static_cast<std::int64_t>(zeros.size()));
    const std::string frame = Frame(zstd_vectors::kZeros);
    sink.Write(frame.data(), frame.size());
    sink.Finish();
    EXPECT_TRUE(out.Data == zeros);
    // No single write to the next sink may exceed kZstdPieceBytes.
    EXPECT_LE(out.Largest, kZstdPieceBytes);
    // One run of the pump between each two of the 64 pieces.
    EXPECT_GE(pumped, static_cast<int>(zeros.size() / kZstdPieceBytes) - 1);
}

TEST(ZstdSink, BaseBound)
{
    TRecordSink out;
    try {
        // One byte over kZstdMaxBaseBytes must be refused at construction.
        TZstdSink sink(out, 0, std::string(static_cast<std::size_t>(kZstdMaxBaseBytes) + 1, 'b'));
        ADD_FAILURE() << "a base beyond the bound was taken";
    } catch (const EZstdError& e) {
        EXPECT_EQ(e.Failure(), TZstdFailure::BaseTooLarge);
    }
    // Exactly at the bound is accepted. The temporary is built and destroyed inside the check.
    EXPECT_NO_THROW(TZstdSink(out, 0, std::string(static_cast<std::size_t>(kZstdMaxBaseBytes), 'b')));

    // The base file is written next to the test executable and deleted at the end of the test.
    const std::string path = platform::ExtractFilePath(platform::ModuleFileName()) + "zstd_sink_test.base";
    const std::string base = Base();
    {
        platform::OutputFile file(path);
        file.Write(base.data(), base.size());
        file.Close();
    }
    const auto size = static_cast<std::int64_t>(base.size());
    // The second argument is a limit the file must not exceed. A limit equal to the file's size
    // reads it back unchanged, while one byte less refuses with BaseTooLarge.
    EXPECT_EQ(ReadZstdBase(path, size), base);
    try {
        ReadZstdBase(path, size - 1);
        ADD_FAILURE() << "a base file beyond the bound was read";
    } catch (const EZstdError& e) {
        EXPECT_EQ(e.Failure(), TZstdFailure::BaseTooLarge);
    }
    // The base read from its file makes the patch.
    ExpectRoundTrips({{"patch on a base read from its file", Frame(zstd_vectors::kPatch), ReadZstdBase(path), New()}},
                     {4096});
    platform::DeleteFileAt(path);
    // Once the file is deleted, reading it fails with OsError rather than an EZstdError.
    EXPECT_THROW(ReadZstdBase(path), platform::OsError);
}

#ifdef UPDATE_ZSTD_ENCODER
// libzstd's encoder, natively only: the product links the decoder alone.

// Bytes with repeats at every distance, as a program's files have.
std::string Mixed(std::size_t ASize, unsigned ASeed)
{
    // A fixed seed gives the same bytes on every run, so each case is reproducible.
    std::mt19937 random(ASeed);
    std::string data;
    data.reserve(ASize);
    while (data.size() < ASize) {
        const std::size_t run = 1 + random() % 300;
        // Requiring size > run makes size - run at least 1, so the modulo never divides by zero.
        // Roughly one run in three copies earlier data.
        if (random() % 3 == 0 && data.size() > run) {
            const std::size_t from = random() % (data.size() - run);
            data.append(data, from, run);
        } else {
            for (std::size_t i = 0; i < run; ++i) {
                // Fresh bytes are kept below 64, so even these runs compress somewhat.
                data.push_back(static_cast<char>(random() % 64));
            }
        }
    }
    // The last run can overshoot ASize by up to 299 bytes, and resize trims it.
    data.resize(ASize);
    return data;
}

// Aggregate order is Level, WindowLog, ContentSize, Checksum. For example, {9, 0, false, false}
// means level 9, the level's window, and neither a size nor a checksum.
struct TEncoding {
    int Level = 3;
    int WindowLog = 0;  // 0: the level's
    bool ContentSize = true;
    bool Checksum = true;
};

std::string Encode(const std::string& AData, const TEncoding& AHow, const std::string& ABase = {})
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, AHow.Level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, AHow.ContentSize ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, AHow.Checksum ? 1 : 0);
    if (AHow.WindowLog != 0) {
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, AHow.WindowLog);
    }
    if (!ABase.empty()) {
        // The base is referenced as a prefix, with long distance matching so that matches far back
        // in it are found.
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_refPrefix(cctx, ABase.data(), ABase.size());
    }
    // A buffer of at least the compress bound, plus slack, leaves room for any frame of this
    // input.
    std::string frame(ZSTD_compressBound(AData.size()) + 1024, '\0');
    std::size_t size = 0;
    if (AHow.ContentSize) {
        // The one-shot call knows the input size, so with the flag set it writes that size into
        // the header.
        size = ZSTD_compress2(cctx, frame.data(), frame.size(), AData.data(), AData.size());
    } else {
        // Streamed, the size untold: the window stays as asked.
        ZSTD_inBuffer in{AData.data(), AData.size(), 0};
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        size = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
        if (!ZSTD_isError(size)) {
            ZSTD_inBuffer none{nullptr, 0, 0};
            // With ZSTD_e_end, the return value is the number of bytes still to flush. Since the
            // buffer holds a whole frame, 0 is expected.
            size = ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end);
        }
        if (!ZSTD_isError(size)) {
            EXPECT_EQ(size, 0u);
            size = out.pos;
        }
    }
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    // On an error the frame comes back empty, and the failed expectation above has already been
    // reported.
    frame.resize(ZSTD_isError(size) ? 0 : size);
    return frame;
}

TEST(ZstdSink, DecodesWhatTheEncoderMakes)
{
    // The base is 3 MiB. The changed copy swaps 50 bytes at offset 1000 for 80, inserts 5000 bytes
    // in the middle, and drops 30000 bytes starting 100000 from the end.
    const std::string base = Mixed(std::size_t{3} << 20, 1);
    std::string changed = base;
    changed.replace(1000, 50, Mixed(80, 2));
    changed.insert(changed.size() / 2, Mixed(5000, 3));
    changed.erase(changed.size() - 100000, 30000);
    std::vector<TRoundTrip> cases;
    // Sizes of 0, and of one under, at and one over kZstdPieceBytes, cover the empty content and
    // both sides of a piece boundary. The seed is the size itself.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kZstdPieceBytes - 1, kZstdPieceBytes,
                             kZstdPieceBytes + 1, std::size_t{1} << 20}) {
        const std::string data = Mixed(size, static_cast<unsigned>(size));
        cases.push_back({"compressed", Encode(data, {}), "", data});
        cases.push_back({"no content size, no checksum", Encode(data, {9, 0, false, false}), "", data});
    }
    // A window log of 23 is 8 MiB, which covers the 3 MiB base together with the changed content
    // that follows it.
    cases.push_back({"a patch", Encode(changed, {9, 23}, base), base, changed});
    cases.push_back({"a patch, no content size", Encode(changed, {3, 23, false}, base), base, changed});
    cases.push_back({"a patch, window at the bound", Encode(changed, {3, kZstdWindowLogMax, false}, base), base,
                     changed});
    // 777 is a piece size that lines up with nothing, and 1 << 30 sends each frame whole.
    ExpectRoundTrips(cases, {777, std::size_t{1} << 30});
}

TEST(ZstdSink, RefusesEncoderFramesBeyondTheBounds)
{
    const std::string data = Mixed(200000, 4);
    const std::string base = Mixed(200000, 5);
    // A window log of 20 is 1 MiB, enough to reach back over the whole 200000-byte base.
    const std::string patch = Encode(data, {3, 20}, base);
    const auto size = static_cast<std::int64_t>(data.size());
    const std::vector<TRefusal> cases = {
        {"a window one above the bound", Encode(data, {3, kZstdWindowLogMax + 1, false}), "", size,
         TZstdFailure::Window, true},
        {"the largest window of a 32-bit encoder", Encode(data, {3, 30, false}), "", size, TZstdFailure::Window, true},
        {"a patch on another base", patch, Mixed(200000, 6), size, TZstdFailure::Corrupt, false},
        {"a patch cut short", patch.substr(0, patch.size() - 5), base, size, TZstdFailure::Truncated, false},
        {"unannounced and too long", Encode(data, {3, 0, false}), "", size - 1, TZstdFailure::TooLong, false},
    };
    for (const TRefusal& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only pieces of 1000 bytes are used here, and the check of which call raised the failure
        // is left out.
        const TOutcome got = Decode(c.Frame, c.Expected, c.Base, 1000);
        if (!got.Failure) {
            ADD_FAILURE() << "decoded " << got.Out.size() << " bytes";
            continue;
        }
        EXPECT_EQ(*got.Failure, c.Failure) << got.Message;
        EXPECT_LE(static_cast<std::int64_t>(got.Out.size()), c.Expected);
        if (c.NothingOut) {
            EXPECT_EQ(got.Out.size(), 0u);
        }
    }
}
#endif

}  // namespace
