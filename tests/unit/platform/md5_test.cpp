/*
 * Checks the Md5 hasher against the RFC 1321 suite, fed whole or in pieces, then checks that
 * finishing locks the object against further use. It also checks that Md5OfFile gives the same
 * digest as hashing the file's bytes in memory, and that a path that cannot be read gives the
 * digest of no input.
 */
#include <gtest/gtest.h>

#include "platform/md5.h"
#include "scratch_dir.h"

using platform::Md5;
using platform::Md5OfFile;

namespace {

// RFC 1321, appendix A.5, in upper case.
const struct {
    const char* input;
    const char* digest;
} kRfc1321[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

// Feeds s in chunks of piece bytes, the last one shorter: 26 letters with piece 7 go in as 7, 7, 7
// and 5. An empty string makes no Update call at all, so FinishHex alone must yield the empty
// digest. piece must be above zero, or i never advances.
std::string DigestOf(const std::string& s, std::size_t piece)
{
    Md5 md5;
    for (std::size_t i = 0; i < s.size(); i += piece) {
        md5.Update(s.data() + i, std::min(piece, s.size() - i));
    }
    return md5.FinishHex();
}

}  // namespace

TEST(Md5, Rfc1321SuiteInOneOrManyPieces)
{
    for (const auto& c : kRfc1321) {
        SCOPED_TRACE(c.input);
        // 1000 is longer than every input, so this is a single Update call.
        EXPECT_EQ(DigestOf(c.input, 1000), c.digest);
        // One byte per call, so every 64-byte block is assembled across many calls.
        EXPECT_EQ(DigestOf(c.input, 1), c.digest);
        // 7 does not divide 64, so with the 80-character input one piece straddles the first block
        // boundary.
        EXPECT_EQ(DigestOf(c.input, 7), c.digest);
    }
}

TEST(Md5, FinishTwiceIsRefused)
{
    Md5 md5;
    md5.FinishHex();
    // Once FinishHex has run, both a second finish and any further Update throw logic_error.
    EXPECT_THROW(md5.FinishHex(), std::logic_error);
    EXPECT_THROW(md5.Update("a", 1), std::logic_error);
}

TEST(Md5, OfFileMatchesTheDigestOfItsBytes)
{
    ScratchDir dir;
    // Larger than one read buffer, with every byte value.
    std::string big;
    for (int i = 0; i < 200000; ++i) {
        // Byte i is (i*7 + i/256) & 0xFF: i = 1 gives 7, and i = 256 gives 1793 & 0xFF = 1.
        big += static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"empty", ""}, {"abc", "abc"}, {"big", big}, {"with-nul", std::string("a\0b", 3)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir / c.name, c.content);
        // The in-memory side hashes in 4096-byte pieces, unrelated to the file reader's buffer
        // size.
        EXPECT_EQ(Md5OfFile(dir / c.name), DigestOf(c.content, 4096));
    }
}

TEST(Md5, OfAFileThatCannotBeOpenedIsTheEmptyDigest)
{
    ScratchDir dir;
    EXPECT_EQ(Md5OfFile(dir / "missing"), "D41D8CD98F00B204E9800998ECF8427E");
    // A directory opens as no readable file, so it also yields the empty digest.
    EXPECT_EQ(Md5OfFile(dir.Path()), "D41D8CD98F00B204E9800998ECF8427E") << "a directory";
}
