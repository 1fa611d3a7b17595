/*
 * Tests MD5 and SHA-256 through one typed suite. Each traits struct supplies its hasher type, a
 * way to finish it, a file digest and known answers, and each typed test runs once per algorithm.
 * The suite checks that any piece size gives the same digest, that a finished hasher refuses
 * further use, and that a file's digest equals that of its bytes. Plain tests then show the
 * algorithms differ on unreadable files: MD5 gives the empty digest, while SHA-256 throws an
 * OsError naming the path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/md5.h"
#include "platform/sha256.h"
#include "scratch_dir.h"

namespace {

struct KnownAnswer {
    const char* name;
    std::string input;
    const char* digest;  // upper-case hexadecimal, as update lists write it
};

// Each algorithm: its incremental class, the call that ends it, its digest
// of a file, and its published answers.
struct Md5Case {
    static constexpr const char* kName = "Md5";
    using Hasher = platform::Md5;
    static std::string Finish(Hasher& h) { return h.FinishHex(); }
    static std::string OfFile(const std::string& path) { return platform::Md5OfFile(path); }
    // RFC 1321, appendix A.5, in upper case.
    static std::vector<KnownAnswer> KnownAnswers()
    {
        return {
            {"empty", "", "D41D8CD98F00B204E9800998ECF8427E"},
            {"a", "a", "0CC175B9C0F1B6A831C399E269772661"},
            {"abc", "abc", "900150983CD24FB0D6963F7D28E17F72"},
            {"message digest", "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
            {"alphabet", "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
            {"letters and digits", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
             "D174AB98D277D9F5A5611C2C9F419D9F"},
            {"eight times 1234567890",
             "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
             "57EDF4A22BE3C955AC49DA2E2107B67A"},
        };
    }
};

struct Sha256Case {
    static constexpr const char* kName = "Sha256";
    using Hasher = platform::Sha256;
    // Sha256 finishes to raw bytes, which HexOf turns into hex, so both algorithms are compared as
    // upper-case hex strings.
    static std::string Finish(Hasher& h) { return platform::HexOf(h.Finish()); }
    static std::string OfFile(const std::string& path) { return platform::HexOf(platform::Sha256OfFile(path)); }
    // FIPS 180-2, appendix B, in upper case.
    static std::vector<KnownAnswer> KnownAnswers()
    {
        return {
            {"empty", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
            {"abc", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
            {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
            {"a million a", std::string(1000000, 'a'),
             "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
        };
    }
};

// Feeds s in consecutive pieces of at most piece bytes, with the remainder last. For example, 10
// bytes with piece 7 go as 7 then 3. An empty s makes no Update call at all.
template <typename Hasher>
std::string DigestOf(const std::string& s, std::size_t piece)
{
    Hasher h;
    for (std::size_t i = 0; i < s.size(); i += piece) {
        h.Update(s.data() + i, std::min(piece, s.size() - i));
    }
    return h.FinishHex();
}

template <typename Case>
class Digest : public ::testing::Test {};

// Names each typed instance by the algorithm's kName, so tests read Digest/Md5 and Digest/Sha256
// rather than an index.
struct CaseName {
    template <typename Case>
    static std::string GetName(int) { return Case::kName; }
};

using Algorithms = ::testing::Types<Md5Case, Sha256Case>;
TYPED_TEST_SUITE(Digest, Algorithms, CaseName);

}  // namespace

TYPED_TEST(Digest, KnownAnswersInOneOrManyPieces)
{
    using Hasher = typename TypeParam::Hasher;
    for (const auto& c : TypeParam::KnownAnswers()) {
        SCOPED_TRACE(c.name);
        // A piece one longer than the input sends it in a single Update, or none when the input is
        // empty. Pieces of 63 and 7 make calls straddle the 64-byte blocks both algorithms use.
        EXPECT_EQ(DigestOf<Hasher>(c.input, c.input.size() + 1), c.digest) << "one piece";
        EXPECT_EQ(DigestOf<Hasher>(c.input, 1000), c.digest);
        EXPECT_EQ(DigestOf<Hasher>(c.input, 63), c.digest) << "pieces across block boundaries";
        EXPECT_EQ(DigestOf<Hasher>(c.input, 7), c.digest);
        // Byte-at-a-time feeding is skipped for long inputs, here only the million-'a' case, to
        // keep the run short.
        if (c.input.size() < 1000) {
            EXPECT_EQ(DigestOf<Hasher>(c.input, 1), c.digest);
        }
    }
}

TYPED_TEST(Digest, FinishTwiceIsRefused)
{
    typename TypeParam::Hasher h;
    TypeParam::Finish(h);
    EXPECT_THROW(TypeParam::Finish(h), std::logic_error);
    // Update after Finish must throw as well, not just a second Finish.
    EXPECT_THROW(h.Update("a", 1), std::logic_error);
}

TYPED_TEST(Digest, OfFileMatchesTheDigestOfItsBytes)
{
    ScratchDir dir;
    std::string big;  // larger than one read block, every byte value
    for (int i = 0; i < 1300000; ++i) {
        big += static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"empty", ""}, {"abc", "abc"}, {"big", big}, {"with-nul", std::string("a\0b", 3)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir / c.name, c.content);
        // Each file digest is compared with DigestOf in 4096-byte pieces, so the file path and the
        // incremental path must agree.
        EXPECT_EQ(TypeParam::OfFile(dir / c.name), DigestOf<typename TypeParam::Hasher>(c.content, 4096));
    }
}

TEST(Sha256, OfBytesInOneCallIsTheKnownAnswer)
{
    for (const auto& c : Sha256Case::KnownAnswers()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::HexOf(platform::Sha256Of(c.input)), c.digest);
    }
}

// What a file that cannot be read digests to differs on purpose: an update
// list's MD5 of a missing file is the empty digest, a SHA-256 is an error.
TEST(Md5, OfAFileThatCannotBeOpenedIsTheEmptyDigest)
{
    ScratchDir dir;
    EXPECT_EQ(platform::Md5OfFile(dir / "missing"), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(platform::Md5OfFile(dir.Path()), "D41D8CD98F00B204E9800998ECF8427E") << "a directory";
}

TEST(Sha256, OfAFileThatCannotBeReadIsAnErrorNamingIt)
{
    ScratchDir dir;
    // A missing file and a directory must both fail. The message must contain the path, and Code()
    // must be nonzero.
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
