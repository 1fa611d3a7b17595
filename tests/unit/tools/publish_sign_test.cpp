#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/ini.h"
#include "platform/sha256.h"
#include "uFileRcd.h"
#include "signature_vectors.h"
#include "signed_list_vectors.h"
#include "tools_fixture.h"
#include "uPublishCli.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string FromHex(std::string_view AHex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < AHex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

std::size_t Count(const std::string& AText, const std::string& APart)
{
    std::size_t n = 0;
    for (std::size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) {
        ++n;
    }
    return n;
}

// The printed PublicKey= line as a PEM file that openssl reads.
std::string PemOfLine(const std::string& ALine)
{
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < ALine.size(); i += 64) {
        pem += ALine.substr(i, 64) + "\n";
    }
    return pem + "-----END PUBLIC KEY-----\n";
}

}  // namespace

// Signatures that openssl made, checked by the tool in both builds.
TEST(PublishVerify, SaysWhetherTheListAndItsSignatureAreGood)
{
    TScratchDir scratch;
    const std::string list = Utf8Of(scratch.Write("M1.dat", signed_vectors::kGood.Text));
    const std::string pem = Utf8Of(scratch.Write("a.pem", PemOfLine(signed_vectors::kKeyA)));
    const std::string p384 = Utf8Of(scratch.Write("p384.txt", vectors::kKeyP384));
    const std::string lineFile =
        Utf8Of(scratch.Write("line.txt", std::string("PublicKey=") + signed_vectors::kKeyA + "\r\n"));
    const std::string privateKey =
        Utf8Of(scratch.Write("private.pem", "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0w\n"
                                            "-----END PRIVATE KEY-----\n"));
    const std::string goodSig = FromHex(signed_vectors::kGood.SignatureHex);
    const struct {
        const char* name;
        std::optional<std::string> signature;  // none: no .sig file
        std::string key;
        int code;
        const char* says;
    } cases[] = {
        {"PEM file", goodSig, pem, 0, "good: "},
        {"base64 line", goodSig, signed_vectors::kKeyA, 0, "good: "},
        {"the line of Update.ini", goodSig, std::string("PublicKey=") + signed_vectors::kKeyA, 0, "good: "},
        {"a file with that line", goodSig, lineFile, 0, "good: "},
        {"signed by another key", FromHex(signed_vectors::kGoodByB), pem, 1, "does not match"},
        {"no signature", std::nullopt, pem, 1, ".sig is missing"},
        {"not a signature", std::string("signature"), pem, 1, "not a DER ECDSA"},
        {"empty signature", std::string(), pem, 1, "not a DER ECDSA"},
        {"a P-384 key", goodSig, p384, 2, "P-256"},
        {"a private key", goodSig, privateKey, 2, "not a public key"},
        {"not base64", goodSig, "MFkw#", 2, "base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(scratch.At("M1.dat.sig"));
        if (c.signature) {
            scratch.Write("M1.dat.sig", *c.signature);
        }
        const TRun run = RunCli({"verify", list, c.key});
        EXPECT_EQ(run.Code, c.code) << run.Out << run.Err;
        EXPECT_TRUE(Contains(run.Out + run.Err, c.says)) << run.Out << run.Err;
    }
    const TRun missingList = RunCli({"verify", Utf8Of(scratch.At("missing.dat")), pem});
    EXPECT_EQ(missingList.Code, 2);
    EXPECT_TRUE(Contains(missingList.Err, "cannot open " + Utf8Of(scratch.At("missing.dat")) + ": ")) << missingList.Err;
}

// A list whose signature is good is judged as updaters holding the key judge
// it: each refusal in words for the publisher and with the updater's own
// reason, and never "good".
TEST(PublishVerify, RefusesWhatTheUpdaterRefuses)
{
    using signed_vectors::TSignedList;
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
    const struct {
        const char* name;
        const char* file;  // M1.dat: the updaters of market M1 ask for it
        TSignedList list;
        std::string says;           // "" good
        const char8_t* updater;     // the updater's reason, u8"" none
    } cases[] = {
        {"good", "M1.dat", signed_vectors::kGood, "", u8""},
        {"good, named in another case", "m1.DAT", signed_vectors::kGood, "", u8""},
        {"good until 2999", "M1.dat", signed_vectors::kSameSerial, "", u8""},
        {"no serial", "M1.dat", signed_vectors::kNoSerial, "no Serial= in [System]",
         u8"升级列表没有序号(Serial),无法防止回退"},
        {"expired", "M1.dat", signed_vectors::kExpired, "the list expired after 2020-01-01 (UTC; today is " + std::string(today) + ")",
         u8"升级列表已过期,有效期至2020-01-01(UTC),本机日期为"},
        {"no SHA-256", "M1.dat", signed_vectors::kMainWithoutSha,
         "entry F0 (Main.exe) has no SHA-256 of 64 hexadecimal digits (sixth field): updaters skip the file",
         u8"文件[Main.exe]没有SHA-256校验值"},
        {"no byte count", "M1.dat", signed_vectors::kMainWithoutBytes,
         "entry F0 (Main.exe) has no byte count (seventh field): updaters skip the file",
         u8"文件[Main.exe]没有字节数"},
        {"no Market", "M1.dat", signed_vectors::kNoMarket, "no Market= in [System]",
         u8"升级列表没有市场代码(Market),无法确认是本市场的列表"},
        {"another market's list", "M1.dat", signed_vectors::kOtherMarket,
         "the list is signed for market M2 (Market=), but its file is M1.dat",
         u8"升级列表属于市场代码M2,不是本次升级的市场代码M1"},
        {"served under another market's name", "M2.dat", signed_vectors::kGood,
         "the list is signed for market M1 (Market=), but its file is M2.dat",
         u8"升级列表属于市场代码M1,不是本次升级的市场代码M2"},
        {"no market in the file's name", "M1.txt", signed_vectors::kGood, "the file is not named MARKET.dat", u8""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScratchDir scratch;
        const fs::path list = scratch.Write(c.file, c.list.Text);
        scratch.Write(std::string(c.file) + ".sig", FromHex(c.list.SignatureHex));
        const TRun run = RunCli({"verify", Utf8Of(list), signed_vectors::kKeyA});
        const bool good = c.says.empty();
        EXPECT_EQ(run.Code, good ? 0 : 1) << run.Out << run.Err;
        EXPECT_EQ(Contains(run.Out, "good: "), good) << run.Out;
        EXPECT_EQ(Count(run.Out, "refused: "), good ? 0u : 1u) << run.Out;
        EXPECT_TRUE(Contains(run.Out, c.says)) << run.Out;
        const std::string updater = Utf8(c.updater);
        EXPECT_EQ(Contains(run.Out, "the updater's reason: "), !updater.empty()) << run.Out;
        EXPECT_TRUE(Contains(run.Out, updater)) << run.Out;
    }
}

TEST(PublishVerify, WrongCommandLinesAreRefused)
{
    const std::vector<std::vector<std::string>> cases = {
        {"verify", "360.dat"},
        {"verify", "360.dat", "key", "more"},
        {"verify", "360.dat", "key", "--passphrase-file", "p"},
        {"sign", "360.dat"},
        {"keygen"},
        {"keygen", "k.pem", "--force"},
    };
    for (const auto& args : cases) {
        const TRun run = RunCli(args);
        EXPECT_EQ(run.Code, 2) << args.size();
        EXPECT_TRUE(Contains(run.Err, "update-publish")) << run.Err;
    }
}

#ifndef _WIN32
namespace {

int Shell(const std::string& ACommand) { return std::system((ACommand + " >/dev/null 2>&1").c_str()); }

// Appends, not "'" + a temporary: that trips a false -Wrestrict in GCC 12's
// optimiser.
std::string Quote(const fs::path& APath)
{
    std::string quoted = "'";
    quoted += APath.string();
    quoted += '\'';
    return quoted;
}

class SignFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Shell("openssl version"), 0) << "the openssl command is needed";
        FList = FScratch.Write("upload/360.dat",
                               "[System]\r\nMarket=360\r\nSerial=42\r\n[Files]\r\nMain.exe|8|1.0|ABC|\r\n");
    }
    fs::path Sig() const { return fs::path(FList.string() + ".sig"); }

    TScratchDir FScratch;
    fs::path FList;
};

}  // namespace

TEST_F(SignFixture, OurKeyAndSignatureAreWhatOpensslReads)
{
    const fs::path key = FScratch.At("keys/publisher.pem");
    fs::create_directories(key.parent_path());
    const TRun made = RunCli({"keygen", key.string()});
    ASSERT_EQ(made.Code, 0) << made.Err;
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string line = PublicKeyLine(made.Out);
    ASSERT_FALSE(line.empty()) << made.Out;

    // The printed line is the public half of the file's key.
    const fs::path fromOpenssl = FScratch.At("keys/openssl.pub");
    ASSERT_EQ(Shell("openssl ec -in " + Quote(key) + " -pubout -out " + Quote(fromOpenssl)), 0);
    EXPECT_EQ(ReadBytes(fromOpenssl), PemOfLine(line));

    const TRun signedRun = RunCli({"sign", FList.string(), key.string()});
    ASSERT_EQ(signedRun.Code, 0) << signedRun.Err;
    EXPECT_TRUE(fs::exists(Sig()));
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(FList.parent_path())) {
        names.push_back(Utf8Of(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"360.dat", "360.dat.sig"})) << "a temporary was left";
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Quote(fromOpenssl) + " -signature " + Quote(Sig()) + " " +
                    Quote(FList)),
              0);
    EXPECT_EQ(RunCli({"verify", FList.string(), line}).Code, 0);

    // One changed byte in the list: openssl and the tool refuse it.
    FScratch.Write("upload/360.dat", "[System]\r\nMarket=360\r\nSerial=43\r\n[Files]\r\nMain.exe|8|1.0|ABC|\r\n");
    EXPECT_NE(Shell("openssl dgst -sha256 -verify " + Quote(fromOpenssl) + " -signature " + Quote(Sig()) + " " +
                    Quote(FList)),
              0);
    EXPECT_EQ(RunCli({"verify", FList.string(), line}).Code, 1);
}

TEST_F(SignFixture, OpensslKeysAndSignaturesAreWhatWeRead)
{
    const struct {
        const char* name;
        const char* make;  // writes k.pem
    } kinds[] = {
        {"SEC 1 key", "openssl ecparam -name prime256v1 -genkey -noout -out "},
        {"PKCS #8 key", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const fs::path key = FScratch.At("k.pem");
        const fs::path pub = FScratch.At("k.pub");
        fs::remove(key);
        ASSERT_EQ(Shell(kind.make + Quote(key)), 0);
        ASSERT_EQ(Shell("openssl ec -in " + Quote(key) + " -pubout -out " + Quote(pub)), 0);
        // openssl signs, the tool verifies.
        ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + Quote(key) + " -out " + Quote(Sig()) + " " + Quote(FList)), 0);
        const TRun verified = RunCli({"verify", FList.string(), pub.string()});
        EXPECT_EQ(verified.Code, 0) << verified.Out << verified.Err;
        // The tool signs with openssl's key, openssl verifies.
        fs::remove(Sig());
        const TRun signedRun = RunCli({"sign", FList.string(), key.string()});
        ASSERT_EQ(signedRun.Code, 0) << signedRun.Err;
        EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Quote(pub) + " -signature " + Quote(Sig()) + " " +
                        Quote(FList)),
                  0);
    }
}

TEST_F(SignFixture, APassphraseProtectsTheKeyForUsAndForOpenssl)
{
    const fs::path key = FScratch.At("k.pem");
    const fs::path pass = FScratch.Write("pass.txt", "correct horse\n");
    const fs::path wrong = FScratch.Write("wrong.txt", "battery staple\n");
    const fs::path empty = FScratch.Write("empty.txt", "\n");
    EXPECT_EQ(RunCli({"keygen", key.string(), "--passphrase-file", empty.string()}).Code, 2);
    EXPECT_FALSE(fs::exists(key)) << "no key without its passphrase";
    const TRun made = RunCli({"keygen", key.string(), "--passphrase-file", pass.string()});
    ASSERT_EQ(made.Code, 0) << made.Err;
    EXPECT_TRUE(Contains(ReadBytes(key), "-----BEGIN ENCRYPTED PRIVATE KEY-----"));

    const struct {
        const char* name;
        std::vector<std::string> extra;
        int code;
        const char* says;
    } cases[] = {
        {"no passphrase", {}, 2, "passphrase-protected (give --passphrase-file)"},
        {"wrong passphrase", {"--passphrase-file", wrong.string()}, 2, "wrong passphrase"},
        {"missing passphrase file", {"--passphrase-file=" + FScratch.At("none").string()}, 2, "cannot open"},
        {"right passphrase", {"--passphrase-file=" + pass.string()}, 0, "wrote "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"sign", FList.string(), key.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const TRun run = RunCli(args);
        EXPECT_EQ(run.Code, c.code);
        EXPECT_TRUE(Contains(run.Out + run.Err, c.says)) << run.Out << run.Err;
        EXPECT_EQ(fs::exists(Sig()), c.code == 0);
    }
    EXPECT_EQ(RunCli({"verify", FList.string(), PublicKeyLine(made.Out)}).Code, 0);
    const fs::path byOpenssl = FScratch.At("openssl.sig");
    EXPECT_EQ(Shell("openssl dgst -sha256 -sign " + Quote(key) + " -passin file:" + Quote(pass) + " -out " +
                    Quote(byOpenssl) + " " + Quote(FList)),
              0);
}

// sign makes its temporary new, as make does: files of the same names that
// another run is writing are left alone.
TEST_F(SignFixture, TheSignatureIsWrittenBesideOtherRunsTemporaries)
{
    const fs::path key = FScratch.At("publisher.pem");
    ASSERT_EQ(RunCli({"keygen", key.string()}).Code, 0);
    // This process's first choice of a name, appended piece by piece (GCC 12
    // sees a false -Wrestrict in "." + a temporary string).
    std::string first = ".360.dat.sig.";
    first.append(std::to_string(CurrentProcessId())).append(".0.tmp");
    const std::string theirs[] = {first, "360.dat.sig.tmp"};
    for (const std::string& name : theirs) {
        FScratch.Write("upload/" + name, "another run's signature");
    }
    const TRun run = RunCli({"sign", FList.string(), key.string()});
    ASSERT_EQ(run.Code, 0) << run.Err;
    for (const std::string& name : theirs) {
        EXPECT_EQ(ReadBytes(FScratch.At("upload/" + name)), "another run's signature") << name;
    }
    EXPECT_EQ(Shell("openssl dgst -sha256 -prverify " + Quote(key) + " -signature " + Quote(Sig()) + " " +
                    Quote(FList)),
              0);
}

TEST_F(SignFixture, NothingIsOverwrittenOrSignedWithAnUnfitKey)
{
    const fs::path existing = FScratch.Write("old.pem", "the key the clients trust\n");
    const TRun again = RunCli({"keygen", existing.string()});
    EXPECT_EQ(again.Code, 2);
    EXPECT_TRUE(Contains(again.Err, "never replaced")) << again.Err;
    EXPECT_EQ(ReadBytes(existing), "the key the clients trust\n");

    const fs::path p384 = FScratch.At("p384.pem");
    ASSERT_EQ(Shell("openssl ecparam -name secp384r1 -genkey -noout -out " + Quote(p384)), 0);
    const fs::path rsa = FScratch.At("rsa.pem");
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Quote(rsa)), 0);
    const struct {
        const char* name;
        fs::path key;
        const char* says;
    } cases[] = {
        {"P-384", p384, "not a P-256 key"},
        {"RSA", rsa, "not a P-256 key"},
        {"not a key", existing, "not a PEM private key"},
        {"missing", FScratch.At("none.pem"), "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRun run = RunCli({"sign", FList.string(), c.key.string()});
        EXPECT_EQ(run.Code, 2);
        EXPECT_TRUE(Contains(run.Err, c.says)) << run.Err;
        EXPECT_FALSE(fs::exists(Sig()));
    }
}

// A list signed without its market could be served as any market's list:
// sign refuses it and writes no signature.
TEST_F(SignFixture, AListWithoutItsMarketIsNotSigned)
{
    const fs::path key = FScratch.At("publisher.pem");
    ASSERT_EQ(RunCli({"keygen", key.string()}).Code, 0);
    const struct {
        const char* name;
        const char* system;  // the lines of [System] and what follows it
        int code;
    } cases[] = {
        {"no Market", "Serial=42\r\n", 2},
        {"an empty Market", "Market=\r\nSerial=42\r\n", 2},
        {"a Market of blanks", "Market= \t\r\nSerial=42\r\n", 2},
        {"Market in another section", "Serial=42\r\n[Other]\r\nMarket=360\r\n", 2},
        {"Market given", "Market=360\r\nSerial=42\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Sig());
        FScratch.Write("upload/360.dat", std::string("[System]\r\n") + c.system + "[DownFiles]\r\n");
        const TRun run = RunCli({"sign", FList.string(), key.string()});
        EXPECT_EQ(run.Code, c.code) << run.Err;
        EXPECT_EQ(fs::exists(Sig()), c.code == 0);
        if (c.code != 0) {
            EXPECT_TRUE(Contains(run.Err, "360.dat has no Market= in [System]")) << run.Err;
            EXPECT_TRUE(Contains(run.Err, "Add Market=360 there")) << run.Err;
        }
    }
}

namespace {

// A UTC date N days from now, as --expires takes it.
std::string DateInDays(int ADays)
{
    const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(ADays) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

std::string SystemValue(const std::string& AList, const std::string& AKey)
{
    return platform::IniFile::FromText(AList).ReadString("System", AKey, "");
}

}  // namespace

TEST_F(SignFixture, MakeWithSignWritesWhatTheUpdaterChecks)
{
    const fs::path key = FScratch.At("keys/publisher.pem");
    fs::create_directories(key.parent_path());
    const TRun made = RunCli({"keygen", key.string()});
    ASSERT_EQ(made.Code, 0) << made.Err;
    const std::string line = PublicKeyLine(made.Out);
    FScratch.Write("release/Main.exe", "main 2");
    FScratch.Write("release/sub/r.dll", "r 2");
    const fs::path notes = FScratch.Write("notes.txt", "what changed");
    const std::string release = FScratch.At("release").string();
    const std::string out = FScratch.At("out/360.dat").string();
    const std::string upload = FScratch.At("upload").string();
    const std::uint64_t clockBefore = static_cast<std::uint64_t>(std::time(nullptr));
    // A signed list that never expires can be replayed for ever.
    const std::string kNoExpiry =
        "no --expires: a signed list without an expiry date stays valid for ever, and anyone who keeps a copy can"
        " serve it to updaters that have not seen a newer serial; give --expires YYYY-MM-DD and re-sign before"
        " that day";

    const struct {
        const char* name;
        std::string replaced;  // the list already at the output, "" none
        std::vector<std::string> args;
        int code;
        std::string serial;    // "" any serial from the clock
        std::string expires;
        std::string warning;   // the start of the one warning, "" none
        std::string says;      // part of the error
    } cases[] = {
        {"explicit serial and far expiry", "", {"--serial", "42", "--expires", DateInDays(400)}, 0, "42",
         DateInDays(400), "", ""},
        {"serial from the clock", "", {}, 0, "", "", kNoExpiry, ""},
        {"serial above a replaced list's", "[System]\r\nSerial=99999999999\r\n", {}, 0, "100000000000", "",
         kNoExpiry, ""},
        {"expiry near", "", {"--serial", "7", "--expires", DateInDays(10)}, 0, "7", DateInDays(10),
         "the list expires on " + DateInDays(10), ""},
        {"expiry passed", "", {"--serial", "7", "--expires", DateInDays(-1)}, 2, "", "", "", "has passed"},
        {"expiry that is no date", "", {"--serial", "7", "--expires", "2026-02-30"}, 2, "", "", "", "YYYY-MM-DD"},
        {"serial that is no number", "", {"--serial", "-1"}, 2, "", "", "", "--serial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(FScratch.At("out"));
        fs::remove_all(FScratch.At("upload"));
        fs::create_directories(FScratch.At("out"));
        if (!c.replaced.empty()) {
            FScratch.Write("out/360.dat", c.replaced);
        }
        std::vector<std::string> args = {"make", release, "360", "-o", out, "--sign", key.string(), "--notes",
                                         notes.string(), "-k", "1", "-u", upload};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TRun run = RunCli(args);
        ASSERT_EQ(run.Code, c.code) << run.Err;
        if (c.code != 0) {
            EXPECT_TRUE(Contains(run.Err, c.says)) << run.Err;
            EXPECT_FALSE(fs::exists(out + ".sig"));
            EXPECT_FALSE(fs::exists(upload + "/360.dat"));
            continue;
        }
        EXPECT_EQ(Count(run.Err, "warning: "), c.warning.empty() ? 0u : 1u) << run.Err;
        EXPECT_TRUE(c.warning.empty() || Contains(run.Err, "warning: " + c.warning)) << run.Err;
        const std::string list = ReadBytes(out);
        // Bound to the market the list is named for.
        EXPECT_EQ(SystemValue(list, "Market"), "360");
        if (c.serial.empty()) {
            EXPECT_GE(std::stoull(SystemValue(list, "Serial")), clockBefore);
        } else {
            EXPECT_EQ(SystemValue(list, "Serial"), c.serial);
        }
        EXPECT_EQ(SystemValue(list, "Expires"), c.expires);
        // Every entry with its SHA-256, the notes among them.
        const std::vector<TListEntry> entries = ReadDownFiles(platform::IniFile::FromText(list));
        ASSERT_EQ(entries.size(), 3u);
        const std::pair<const char*, const char*> files[] = {
            {"Main.exe", "main 2"}, {"sub\\r.dll", "r 2"}, {"Note.txt", "what changed"}};
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(entries[i].Rcd);
            EXPECT_EQ(entries[i].Rcd->Path, files[i].first);
            EXPECT_EQ(entries[i].Rcd->SHA256, platform::HexOf(platform::Sha256Of(files[i].second)));
            EXPECT_EQ(entries[i].Rcd->MD5, Md5Hex(files[i].second));
            EXPECT_EQ(entries[i].Rcd->Bytes, static_cast<std::int64_t>(std::strlen(files[i].second)));
        }
        // The signature verifies with the key, in the output and the upload.
        EXPECT_EQ(RunCli({"verify", out, line}).Code, 0);
        EXPECT_EQ(RunCli({"verify", upload + "/360.dat", line}).Code, 0);
        EXPECT_EQ(ReadBytes(upload + "/360.dat"), list);
        EXPECT_EQ(ReadBytes(upload + "/Note.txt"), "what changed");
    }
    // Without --sign the signing options are refused, and a plain list
    // stays as it was: no SHA-256 (its place left empty before the byte
    // count), no serial.
    const TRun plain = RunCli({"make", release, "360", "-o", out, "--serial", "5"});
    EXPECT_EQ(plain.Code, 2);
    EXPECT_TRUE(Contains(plain.Err, "go with --sign")) << plain.Err;
    ASSERT_EQ(RunCli({"make", release, "360", "-o", out}).Code, 0);
    const std::string list = ReadBytes(out);
    EXPECT_EQ(SystemValue(list, "Serial"), "");
    EXPECT_EQ(SystemValue(list, "Market"), "");
    EXPECT_EQ(ReadDownFiles(platform::IniFile::FromText(list))[0].Rcd->SHA256, "");
    EXPECT_TRUE(Contains(list, Md5Hex("main 2") + "\x01\x01" "6\r\n")) << list;
}

// The market is written as the updater asks for its list: upper-cased, as
// the list's file name; verify then finds the two agree.
TEST_F(SignFixture, MakeWithSignNamesTheMarketAsTheUpdaterAsksForIt)
{
    const fs::path key = FScratch.At("publisher.pem");
    const TRun made = RunCli({"keygen", key.string()});
    ASSERT_EQ(made.Code, 0) << made.Err;
    FScratch.Write("release/Main.exe", "main 2");
    const struct {
        const char* code;
        const char* market;
    } cases[] = {{"360", "360"}, {"m1", "M1"}, {"Gz_01.b", "GZ_01.B"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const TRun run = RunCli({"make", FScratch.At("release").string(), c.code, "--sign", key.string(),
                                 "--expires", DateInDays(400)});
        ASSERT_EQ(run.Code, 0) << run.Err;
        const fs::path list = FScratch.At(std::string(c.market) + ".dat");
        EXPECT_EQ(SystemValue(ReadBytes(list), "Market"), c.market);
        const TRun verified = RunCli({"verify", list.string(), PublicKeyLine(made.Out)});
        EXPECT_EQ(verified.Code, 0) << verified.Out;
    }
}

TEST_F(SignFixture, NotesBeyondWhatTheUpdaterTakesAreRefused)
{
    const fs::path key = FScratch.At("keys/publisher.pem");
    fs::create_directories(key.parent_path());
    ASSERT_EQ(RunCli({"keygen", key.string()}).Code, 0);
    FScratch.Write("release/Main.exe", "main 2");
    const std::string out = FScratch.At("360.dat").string();
    const struct {
        const char* name;
        std::size_t size;
        int code;
    } cases[] = {
        {"as much as the updater takes", static_cast<std::size_t>(kMaxListBytes), 0},
        {"one byte more", static_cast<std::size_t>(kMaxListBytes) + 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        const fs::path notes = FScratch.Write("notes.txt", std::string(c.size, 'n'));
        const TRun run = RunCli({"make", FScratch.At("release").string(), "360", "-o", out, "--sign", key.string(),
                                 "--serial", "1", "--notes", notes.string()});
        EXPECT_EQ(run.Code, c.code) << run.Err;
        EXPECT_EQ(fs::exists(out), c.code == 0);
        if (c.code != 0) {
            EXPECT_TRUE(Contains(run.Err, "the updater takes at most 16777216")) << run.Err;
        }
    }
}

TEST(PublishCheck, UsesTheSha256WhereTheListHasIt)
{
    TScratchDir scratch;
    scratch.Write("program/Main.exe", "main 2");
    const std::string sha = platform::HexOf(platform::Sha256Of("main 2"));
    const std::string otherSha = platform::HexOf(platform::Sha256Of("main 3"));
    const std::string md5 = Md5Hex("main 2");
    const std::string otherMd5 = Md5Hex("main 3");
    const struct {
        const char* name;
        std::string digests;  // fifth and sixth fields
        int code;
    } cases[] = {
        {"MD5 alone, matching", md5, 0},
        {"MD5 alone, differing", otherMd5, 1},
        {"SHA-256 matching, MD5 not", otherMd5 + "\x01" + sha, 0},
        {"SHA-256 differing, MD5 matching", md5 + "\x01" + otherSha, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path list = scratch.Write(
            "360.dat", "[System]\r\nUpdateKind=0\r\n[DownFiles]\r\n1=Main.exe\x01Main.exe\x01" "1\x01" "1.0\x01" +
                           c.digests + "\r\n");
        const TRun run = RunCli({"check", list.string(), scratch.At("program").string()});
        EXPECT_EQ(run.Code, c.code) << run.Out << run.Err;
    }
}
#endif
