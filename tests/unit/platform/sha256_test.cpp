/*
 * Checks the Sha256 streaming hasher against the published known answers, fed whole, in 63-byte
 * pieces and one byte at a time, and checks Sha256Of with HexOf. It also checks that a finished
 * hasher rejects further use. Files are written into a ScratchDir so that Sha256OfFile can be
 * compared with Sha256Of of the same bytes. A missing path and a directory must each raise
 * OsError, whose text contains the path and whose code is nonzero.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/sha256.h"
#include "scratch_dir.h"

using platform::Sha256;

namespace {

// FIPS 180-2, appendix B, in upper case.
const struct {
    const char* name;
    std::string input;
    // Upper case, because FinishHex and HexOf are compared with it by plain string equality.
    const char* digest;
} kKnownAnswers[] = {
    {"empty", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    {"abc", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    {"a million a", std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
};

// Feeds s in slices of piece bytes, with the last slice shorter. For s = "abc": piece 4 gives one
// Update of 3 bytes, and piece 1 gives three Updates of 1 byte. Empty input makes no Update call
// at all, so the empty case finishes a fresh hasher.
std::string DigestOf(const std::string& s, std::size_t piece)
{
    Sha256 sha;
    for (std::size_t i = 0; i < s.size(); i += piece) {
        sha.Update(s.data() + i, std::min(piece, s.size() - i));
    }
    return sha.FinishHex();
}

}  // namespace

TEST(Sha256, KnownAnswersInOneOrManyPieces)
{
    for (const auto& c : kKnownAnswers) {
        SCOPED_TRACE(c.name);
        // A piece one longer than the input always means a single Update, even for the empty
        // input.
        EXPECT_EQ(DigestOf(c.input, c.input.size() + 1), c.digest);
        // SHA-256 blocks are 64 bytes, so pieces of 63 straddle every block boundary.
        EXPECT_EQ(DigestOf(c.input, 63), c.digest) << "pieces across block boundaries";
        EXPECT_EQ(platform::HexOf(platform::Sha256Of(c.input)), c.digest);
        // Byte-by-byte feeding is skipped for the million-'a' input to keep the test fast.
        if (c.input.size() < 1000) {
            EXPECT_EQ(DigestOf(c.input, 1), c.digest);
        }
    }
}

TEST(Sha256, FinishTwiceIsRefused)
{
    Sha256 sha;
    sha.Finish();
    // After Finish, both a second Finish and any Update must throw logic_error.
    EXPECT_THROW(sha.Finish(), std::logic_error);
    EXPECT_THROW(sha.Update("a", 1), std::logic_error);
}

TEST(Sha256, OfFileMatchesTheDigestOfItsBytes)
{
    ScratchDir dir;
    std::string big;  // larger than one read buffer, every byte value
    for (int i = 0; i < 1300000; ++i) {
        big += static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"empty", ""}, {"abc", "abc"}, {"big", big}, {"with-nul", std::string("a\0b", 3)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case name also serves as its file name inside the scratch directory.
        WriteFileBytes(dir / c.name, c.content);
        EXPECT_EQ(platform::Sha256OfFile(dir / c.name), platform::Sha256Of(c.content));
    }
}

TEST(Sha256, OfAFileThatCannotBeReadIsAnErrorNamingIt)
{
    ScratchDir dir;
    // Path() is the directory itself, with its trailing separator. The exception text must contain
    // that exact string.
    for (const std::string& path : {dir / "missing", dir.Path()}) {
        SCOPED_TRACE(path);
        try {
            platform::Sha256OfFile(path);
            ADD_FAILURE() << "no error";
        } catch (const platform::OsError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(e.Code(), 0u);
        }
    }
}
