// Signed update lists: the judging of a list's claims, and the manager with
// a publisher's key configured, against lists that openssl signed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "platform/sha256.h"
#include "signed_list_vectors.h"
#include "uListTrust.h"
#include "uShare.h"
#include "uUpdateManager.h"

namespace {

// The exit code expected from every run that a list refusal ends. A run that goes on is compared
// with -1 instead.
const std::uint32_t kEnd = 4194304;

// Turns hex digit pairs into their bytes. The i + 1 bound drops a trailing odd digit.
std::string FromHex(std::string_view AHex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < AHex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// UtcSecondsOf gives the start of the day in seconds since the epoch. ASecondOfDay adds up to
// 86399 more, the day's last second.
std::int64_t Utc(int AYear, int AMonth, int ADay, int ASecondOfDay = 0)
{
    return UtcSecondsOf({AYear, AMonth, ADay}) + ASecondOfDay;
}

}  // namespace

// The serial is compared with the larger of the accepted serial and MinSerial. The expiry day
// lasts through its final UTC second. A serial must be plain decimal digits fitting 64 bits, or
// the verdict is NoSerial. An expiry that is no calendar day, or is not in year-month-day form,
// counts as already expired. The last row shows that rollback is reported ahead of expiry.
TEST(ListClaims, SerialAndExpiryDecideTheVerdict)
{
    // Adding 86399 to the day's start gives its last second, so lastSecond is the latest accepted
    // moment and lastSecond + 1 the first refused one.
    const std::int64_t lastSecond = Utc(2026, 12, 13, 86399);
    const struct {
        const char* name;
        TListClaims claims;
        std::uint64_t accepted, minSerial;
        std::int64_t now;
        TListRefusal refusal;
    } cases[] = {
        {"serial above the accepted", {"6", ""}, 5, 0, lastSecond, TListRefusal::None},
        {"equal serial", {"5", ""}, 5, 0, lastSecond, TListRefusal::None},
        {"lower serial", {"4", ""}, 5, 0, lastSecond, TListRefusal::Rollback},
        {"below MinSerial, nothing staged", {"5", ""}, 0, 6, lastSecond, TListRefusal::Rollback},
        {"at MinSerial", {"6", ""}, 0, 6, lastSecond, TListRefusal::None},
        {"highest serial", {"18446744073709551615", ""}, 5, 0, lastSecond, TListRefusal::None},
        {"serial past 64 bits", {"18446744073709551616", ""}, 0, 0, lastSecond, TListRefusal::NoSerial},
        {"no serial", {"", ""}, 0, 0, lastSecond, TListRefusal::NoSerial},
        {"serial with a sign", {"+5", ""}, 0, 0, lastSecond, TListRefusal::NoSerial},
        {"serial with a letter", {"5a", ""}, 0, 0, lastSecond, TListRefusal::NoSerial},
        {"last second of the expiry day", {"5", "2026-12-13"}, 0, 0, lastSecond, TListRefusal::None},
        {"first second after it", {"5", "2026-12-13"}, 0, 0, lastSecond + 1, TListRefusal::Expired},
        {"expiry that is no day", {"5", "2026-02-29"}, 0, 0, Utc(2026, 1, 1), TListRefusal::Expired},
        {"expiry in another form", {"5", "13.12.2026"}, 0, 0, Utc(2026, 1, 1), TListRefusal::Expired},
        {"rollback before expiry", {"4", "2020-01-01"}, 5, 0, lastSecond, TListRefusal::Rollback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the machine's date text, which only appears in the expiry reason.
        const TListVerdict verdict = JudgeClaims(c.claims, c.accepted, c.minSerial, c.now, "2026-12-14");
        EXPECT_EQ(verdict.Refusal, c.refusal);
        // A verdict carries a reason exactly when it refuses.
        EXPECT_EQ(verdict.Reason.empty(), c.refusal == TListRefusal::None) << verdict.Reason;
    }
    // The reasons say what was refused: the serials, the expiry beside the
    // machine's date.
    EXPECT_EQ(JudgeClaims({"4", ""}, 5, 0, 0, "").Reason, "升级列表序号4低于已接受的序号5,拒绝回退到旧列表");
    // With accepted 2 and MinSerial 9, the reason names 9, the larger floor that serial 4 fell
    // below.
    EXPECT_EQ(JudgeClaims({"4", ""}, 2, 9, 0, "").Reason, "升级列表序号4低于已接受的序号9,拒绝回退到旧列表");
    // The expiry reason quotes the list's day and the date text passed in, not a date derived from
    // now.
    EXPECT_EQ(JudgeClaims({"5", "2020-01-01"}, 0, 0, lastSecond, "2026-12-14").Reason,
              "升级列表已过期,有效期至2020-01-01(UTC),本机日期为2026-12-14");
}

// The list's market is compared with the run's market ignoring case, and the match must be whole:
// M12 is not M1. An empty market is refused with its own verdict, NoMarket.
TEST(ListClaims, ASignedListIsOnlyItsOwnMarketsList)
{
    const struct {
        const char* market;  // the list's
        TListRefusal refusal;
        const char* reason;
    } cases[] = {
        {"M1", TListRefusal::None, ""},
        {"m1", TListRefusal::None, ""},
        {"M2", TListRefusal::OtherMarket, "升级列表属于市场代码M2,不是本次升级的市场代码M1"},
        {"M12", TListRefusal::OtherMarket, "升级列表属于市场代码M12,不是本次升级的市场代码M1"},
        {"", TListRefusal::NoMarket, "升级列表没有市场代码(Market),无法确认是本市场的列表"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.market);
        // The claims are serial, expiry and market in that order, with expiry left empty here.
        const TListVerdict verdict = JudgeMarket({"5", "", c.market}, "M1");
        EXPECT_EQ(verdict.Refusal, c.refusal);
        EXPECT_EQ(verdict.Reason, c.reason);
    }
}

// Only exact four-digit-year, two-digit-month, two-digit-day text separated by - is accepted. It
// must name a real day, with leap days following the Gregorian century rule, and the year must be
// 1970 or later. Trailing blanks and other separators fail.
TEST(ListClaims, DatesAreDaysOfTheCalendar)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"2024-02-29", true},  {"2000-02-29", true},  {"2100-02-29", false}, {"2026-02-29", false},
        {"2026-04-31", false}, {"2026-12-31", true},  {"2026-13-01", false}, {"2026-00-10", false},
        {"2026-1-01", false},  {"2026-01-1", false},  {"1969-12-31", false}, {"2026/01/01", false},
        {"2026-01-01 ", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseListDate(c.text).has_value(), c.valid) << c.text;
    }
    // Day starts are whole multiples of 86400: 951868800 is 11017 days and 1797120000 is 20800
    // days after the epoch.
    EXPECT_EQ(UtcSecondsOf({1970, 1, 1}), 0);
    EXPECT_EQ(UtcSecondsOf({2000, 3, 1}), 951868800);
    EXPECT_EQ(UtcSecondsOf({2026, 12, 13}), 1797120000);
}

// ParseFileRcd splits an entry on 0x01 bytes. The fifth field is kept as MD5 and the sixth,
// trimmed of blanks, as SHA256. SHA256 stays empty when the sixth field is absent or empty, and
// fields after it do not disturb it.
TEST(ListClaims, TheSixthFieldIsTheSha256)
{
    // 64 hex digits pass IsWellFormedSha256. 63 digits, or 64 with a g, fail.
    const std::string sha(64, 'a');
    const struct {
        const char* name;
        std::string text;
        std::string sha;
    } cases[] = {
        {"five fields", "n\x01p\x01" "1\x01" "1.0\x01" "ABC", ""},
        {"six fields", "n\x01p\x01" "1\x01" "1.0\x01" "ABC\x01" + sha, sha},
        {"sixth field trimmed", "n\x01p\x01" "1\x01" "1.0\x01" "ABC\x01 " + sha + " ", sha},
        {"the byte count after it and an eighth field leave it", "n\x01p\x01" "1\x01" "1.0\x01" "ABC\x01" + sha +
             "\x01" "12\x01x", sha},
        {"empty sixth field", "n\x01p\x01" "1\x01" "1.0\x01" "ABC\x01", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TListEntry entry = ParseFileRcd(c.text);
        // ASSERT stops before Rcd is dereferenced when parsing failed, and prints the parser's
        // reason.
        ASSERT_TRUE(entry.Rcd) << entry.Reason;
        EXPECT_EQ(entry.Rcd->MD5, "ABC");
        EXPECT_EQ(entry.Rcd->SHA256, c.sha);
    }
    EXPECT_TRUE(IsWellFormedSha256(sha));
    EXPECT_FALSE(IsWellFormedSha256(sha.substr(1)));
    EXPECT_FALSE(IsWellFormedSha256(sha.substr(1) + "g"));
}

// ---------------------------------------------------------------------------
// The manager with a key

namespace {

using signed_vectors::TSignedList;

class SignedListTest : public EngineFixture {
protected:
    void Configure(const std::string& AKeys)
    {
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + Server->Url() + "\r\n" + AKeys);
    }
    // The list and, when given, its signature as the server offers them.
    void Offer(const std::string& AList, const std::optional<std::string>& ASignature)
    {
        Server->Set("M1.dat", AList);
        // Without a signature, the .sig path answers 404.
        Server->Set("M1.dat.sig", ASignature ? TTestHttpServer::TAnswer{*ASignature}
                                             : TTestHttpServer::TAnswer{"Not Found", 404});
        // The two payloads and a notes file are always offered, so a refused list shows up as
        // these never being requested.
        Server->Set("Main.exe", signed_vectors::kMainContent);
        Server->Set("sub/r.dll", signed_vectors::kDllContent);
        Server->Set("Note.txt", "notes");
    }
    void Stage(const TSignedList& AList)
    {
        WriteProgramFile("Update\\M1.dat", AList.Text);
        // The signature is written as raw bytes, converted from the hex vector.
        WriteProgramFile("Update\\M1.dat.sig", FromHex(AList.SignatureHex));
    }
    // is_empty with an error_code returns false on error, so the exists check is what makes a
    // missing Temp count as empty.
    bool TempIsEmpty() const
    {
        std::error_code ec;
        return std::filesystem::is_empty(ProgramPath("Temp"), ec) || !std::filesystem::exists(ProgramPath("Temp"));
    }
};

// PublicKey and PublicKey2 configure two keys. kKeyBAsSecond puts key B in the second slot.
const std::string kKeyA = std::string("PublicKey=") + signed_vectors::kKeyA + "\r\n";
const std::string kKeyB = std::string("PublicKey=") + signed_vectors::kKeyB + "\r\n";
const std::string kKeyBAsSecond = std::string("PublicKey2=") + signed_vectors::kKeyB + "\r\n";

}  // namespace

// The list is fetched, then its signature, then the notes and both payloads. FOnUpdateLocal sees
// the staged payloads. Afterwards the accepted list, its signature and the serial mark remain.
TEST_F(SignedListTest, ASignedSilentUpdateIsAppliedAndItsListKept)
{
    const struct {
        const char* name;
        std::string keys;
        std::string signature;
    } cases[] = {
        {"signed by the key", kKeyA, FromHex(signed_vectors::kGood.SignatureHex)},
        {"signed by the second key", kKeyA + kKeyBAsSecond, FromHex(signed_vectors::kGoodByB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clean and ClearRequests reset the program directory and the request log, so the second
        // case starts like the first.
        Clean();
        Server->ClearRequests();
        Configure(c.keys);
        Offer(signed_vectors::kGood.Text, c.signature);
        TUpdateManager manager("Update.ini");
        std::vector<std::string> stagedWhenApplied;
        manager.FOnUpdateLocal = [&] {
            stagedWhenApplied = {ReadProgramFile("Update\\Main.exe"), ReadProgramFile("Update\\sub\\r.dll")};
            // As the copy pass does: then no journal is left in Temp\.
            for (std::size_t i = 0; i < manager.FUpdateFiles.size(); ++i) {
                manager.ApplyPass().MarkApplied(i);
            }
        };

        // The return is false even after an applied silent update, so success is shown by the
        // files, requests and log checked below.
        EXPECT_FALSE(manager.CheckForUpdates("M1"));

        // No message box was raised: the update ran silently.
        EXPECT_TRUE(Boxes.empty());
        EXPECT_EQ(stagedWhenApplied, (std::vector<std::string>{"m2", "r2"}));
        // The signature is fetched right after the list and before anything the list names.
        EXPECT_EQ(Server->Requests(),
                  (std::vector<std::string>{"M1.dat", "M1.dat.sig", "Note.txt", "Main.exe", "sub/r.dll"}));
        EXPECT_EQ(ReadProgramFile("Update\\M1.dat"), signed_vectors::kGood.Text);
        EXPECT_EQ(ReadProgramFile("Update\\M1.dat.sig"), c.signature);
        // Nothing left in Temp\ but the market's high-water mark.
        EXPECT_EQ(ReadProgramFile("Temp\\M1.dat.serial"), "5\r\n");
        // The mark is removed here only so that TempIsEmpty can show nothing else, such as a
        // journal, was left.
        std::filesystem::remove(ProgramPath("Temp\\M1.dat.serial"));
        EXPECT_TRUE(TempIsEmpty());
        // The list does not name the notes with their digest: not shown.
        EXPECT_FALSE(ProgramFileExists("Update\\Note.txt"));
        EXPECT_NE(LogText(*manager.FUpdate->FLog).find("升级列表签名校验通过,序号5"), std::string::npos);
    }
}

TEST_F(SignedListTest, ARefusedListEndsTheRunAndChangesNothing)
{
    const std::string goodSig = FromHex(signed_vectors::kGood.SignatureHex);
    // Every expected reason is a prefix matched inside the logged line, which is why some end
    // mid-sentence. MinSerial=six reads as the largest 64-bit value, so every serial falls below
    // it. An unreadable configured key fails verification in the same way as a wrong key.
    const struct {
        const char* name;
        std::string keys;
        std::optional<TSignedList> staged;
        std::string list;
        std::optional<std::string> signature;
        std::string reason;
    } cases[] = {
        {"one byte changed", kKeyA, std::nullopt, signed_vectors::kFlipped.Text,
         FromHex(signed_vectors::kFlipped.SignatureHex), "升级列表签名[M1.dat.sig]校验失败,不是发布者签署的列表"},
        {"no signature", kKeyA, std::nullopt, signed_vectors::kGood.Text, std::nullopt,
         "升级列表没有签名文件[M1.dat.sig],无法确认其来源:"},
        {"signed by another key", kKeyB, std::nullopt, signed_vectors::kGood.Text, goodSig,
         "升级列表签名[M1.dat.sig]校验失败"},
        {"not a signature", kKeyA, std::nullopt, signed_vectors::kGood.Text, std::string("sig"),
         "升级列表签名[M1.dat.sig]校验失败"},
        {"an older serial replayed", kKeyA, signed_vectors::kGood, signed_vectors::kOlder.Text,
         FromHex(signed_vectors::kOlder.SignatureHex), "升级列表序号4低于已接受的序号5"},
        {"below MinSerial", kKeyA + "MinSerial=6\r\n", std::nullopt, signed_vectors::kGood.Text, goodSig,
         "升级列表序号5低于已接受的序号6"},
        {"a MinSerial that is no number", kKeyA + "MinSerial=six\r\n", std::nullopt, signed_vectors::kGood.Text,
         goodSig, "升级列表序号5低于已接受的序号18446744073709551615"},
        {"expired", kKeyA, std::nullopt, signed_vectors::kExpired.Text,
         FromHex(signed_vectors::kExpired.SignatureHex), "升级列表已过期,有效期至2020-01-01(UTC),本机日期为"},
        {"another market's list", kKeyA, std::nullopt, signed_vectors::kOtherMarket.Text,
         FromHex(signed_vectors::kOtherMarket.SignatureHex), "升级列表属于市场代码M2,不是本次升级的市场代码M1"},
        {"a list of no market", kKeyA, std::nullopt, signed_vectors::kNoMarket.Text,
         FromHex(signed_vectors::kNoMarket.SignatureHex), "升级列表没有市场代码(Market),无法确认是本市场的列表"},
        {"no serial", kKeyA, std::nullopt, signed_vectors::kNoSerial.Text,
         FromHex(signed_vectors::kNoSerial.SignatureHex), "升级列表没有序号(Serial),无法防止回退"},
        {"a configured key that cannot be read", "PublicKey=AAAA\r\n", std::nullopt, signed_vectors::kGood.Text,
         goodSig, "升级列表签名[M1.dat.sig]校验失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Server->ClearRequests();
        Configure(c.keys);
        // An installed Main.exe that the refused run must leave as it is.
        WriteProgramFile("Main.exe", "m1");
        if (c.staged) {
            Stage(*c.staged);
        }
        // What is staged before the run, the older accepted list in the replay case, is read now
        // so that it can be compared after the run.
        const std::string stagedList = ReadProgramFile("Update\\M1.dat");
        const std::string stagedSig = ReadProgramFile("Update\\M1.dat.sig");
        Offer(c.list, c.signature);
        TUpdateManager manager("Update.ini");
        bool applied = false;
        manager.FOnUpdateLocal = [&] { applied = true; };

        // ExitCodeOf reports the code the run ended with, and every refusal ends it with kEnd.
        EXPECT_EQ(ExitCodeOf([&] { manager.CheckForUpdates("M1"); }), kEnd);

        EXPECT_TRUE(Boxes.empty());
        EXPECT_FALSE(applied);
        EXPECT_EQ(Server->Requests(), (std::vector<std::string>{"M1.dat", "M1.dat.sig"}));
        EXPECT_EQ(ReadProgramFile("Update\\M1.dat"), stagedList);
        EXPECT_EQ(ReadProgramFile("Update\\M1.dat.sig"), stagedSig);
        EXPECT_EQ(ReadProgramFile("Main.exe"), "m1");
        EXPECT_FALSE(ProgramFileExists("Update\\Main.exe"));
        EXPECT_TRUE(TempIsEmpty());
        // The same line must reach both the update log and the trace output.
        const std::string line = std::string("下载文件[M1.dat]失败,升级被中断!原因:") + c.reason;
        EXPECT_NE(LogText(*manager.FUpdate->FLog).find(line), std::string::npos) << line;
        EXPECT_TRUE(std::any_of(Traces.begin(), Traces.end(),
                                [&](const std::string& t) { return t.find(line) != std::string::npos; }));
    }
}

// The floor outlives the kept list: deleting the list or its signature (a
// list entry can name them: they lie in Update\) does not let an older list
// back in. A damaged mark is logged and counts as none.
TEST_F(SignedListTest, TheSerialFloorIsKeptApartFromTheStagedList)
{
    // removed names a file of the accepted list to delete, and a non-empty mark replaces
    // Temp\M1.dat.serial. The replay then offers the older list with serial 4.
    const struct {
        const char* name;
        const char* removed;   // of the accepted list, before the replay
        std::string mark;      // the high-water mark then; "" as left
        bool refused;
    } cases[] = {
        {"the kept signature deleted", "Update\\M1.dat.sig", "", true},
        {"the kept list deleted", "Update\\M1.dat", "", true},
        {"the mark damaged, the kept list still there", nullptr, "five\r\n", true},
        {"the mark damaged and the kept list deleted", "Update\\M1.dat", "five\r\n", false},
    };
    // With a sound mark, the floor of 5 holds even without the kept list or signature. With a
    // damaged mark, the kept list's serial still supplies 5. Only when both are gone does serial 4
    // pass and become the new mark.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Configure(kKeyA);
        Offer(signed_vectors::kGood.Text, FromHex(signed_vectors::kGood.SignatureHex));
        {
            // The first run accepts the good list, which writes 5 as the mark.
            TUpdateManager manager("Update.ini");
            manager.FOnUpdateLocal = [] {};
            EXPECT_FALSE(manager.CheckForUpdates("M1"));
        }
        ASSERT_EQ(ReadProgramFile("Temp\\M1.dat.serial"), "5\r\n");
        if (c.removed) {
            std::filesystem::remove(ProgramPath(c.removed));
        }
        if (!c.mark.empty()) {
            WriteProgramFile("Temp\\M1.dat.serial", c.mark);
        }
        Offer(signed_vectors::kOlder.Text, FromHex(signed_vectors::kOlder.SignatureHex));
        TUpdateManager manager("Update.ini");
        manager.FOnUpdateLocal = [] {};
        // A refusal ends the run with kEnd, while an accepted replay is expected to give -1.
        EXPECT_EQ(ExitCodeOf([&] { manager.CheckForUpdates("M1"); }), c.refused ? std::int64_t{kEnd} : -1);
        const std::string log = LogText(*manager.FUpdate->FLog);
        EXPECT_EQ(log.find("升级列表序号4低于已接受的序号5") != std::string::npos, c.refused) << log;
        // The damaged-mark line is logged exactly in the cases that wrote a damaged mark.
        EXPECT_EQ(log.find("升级列表序号记录[" + ProgramDir + "Temp\\M1.dat.serial]已损坏,按没有记录处理") !=
                      std::string::npos,
                  !c.mark.empty())
            << log;
        // A list accepted below a damaged mark writes its own.
        EXPECT_EQ(ReadProgramFile("Temp\\M1.dat.serial"), c.refused ? (c.mark.empty() ? "5\r\n" : c.mark) : "4\r\n");
    }
}

// Serial 5 equal to the staged serial 5 is no rollback, so the new list and signature replace the
// staged ones.
TEST_F(SignedListTest, AnEqualSerialIsAcceptedAndReplacesTheStagedList)
{
    Configure(kKeyA);
    Stage(signed_vectors::kGood);
    Offer(signed_vectors::kSameSerial.Text, FromHex(signed_vectors::kSameSerial.SignatureHex));
    TUpdateManager manager("Update.ini");
    manager.FOnUpdateLocal = [] {};

    EXPECT_FALSE(manager.CheckForUpdates("M1"));

    EXPECT_EQ(ReadProgramFile("Update\\M1.dat"), signed_vectors::kSameSerial.Text);
    EXPECT_EQ(ReadProgramFile("Update\\M1.dat.sig"), FromHex(signed_vectors::kSameSerial.SignatureHex));
}

// Under a key an entry is taken only with its SHA-256 and its byte count:
// the count bounds what a server may send for the file.
TEST_F(SignedListTest, AnEntryWithoutSha256OrByteCountIsInvalid)
{
    const struct {
        const char* name;
        TSignedList list;
        const char* reason;
    } cases[] = {
        {"no SHA-256", signed_vectors::kMainWithoutSha, "文件[Main.exe]没有SHA-256校验值"},
        {"no byte count", signed_vectors::kMainWithoutBytes, "文件[Main.exe]没有字节数"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Server->ClearRequests();
        Configure(kKeyA);
        Offer(c.list.Text, FromHex(c.list.SignatureHex));
        TUpdateManager manager("Update.ini");
        manager.FOnUpdateLocal = [] {};

        // The run still goes through: only the invalid entry is dropped.
        EXPECT_FALSE(manager.CheckForUpdates("M1"));

        // Only sub\r.dll remains in the file list, and Main.exe is never requested.
        EXPECT_EQ(manager.FUpdateFiles.Paths(), (std::vector<std::string>{"sub\\r.dll"}));
        const std::string line = std::string("升级文件非法,文件解析失败,原因:") + c.reason;
        EXPECT_NE(LogText(*manager.FUpdate->FLog).find(line), std::string::npos) << line;
        EXPECT_EQ(Server->Requests(), (std::vector<std::string>{"M1.dat", "M1.dat.sig", "Note.txt", "sub/r.dll"}));
    }
}

TEST_F(SignedListTest, Sha256DecidesWhatIsChosenAndWhatArrivedIsGood)
{
    // Staged and installed copies as the list describes them: nothing to do.
    Configure(kKeyA);
    Offer(signed_vectors::kGood.Text, FromHex(signed_vectors::kGood.SignatureHex));
    for (const char* dir : {"", "Update\\"}) {
        WriteProgramFile(std::string(dir) + "Main.exe", signed_vectors::kMainContent);
        WriteProgramFile(std::string(dir) + "sub\\r.dll", signed_vectors::kDllContent);
    }
    {
        TUpdateManager manager("Update.ini");
        EXPECT_FALSE(manager.CheckForUpdates("M1"));
        // Both copies already match the list's SHA-256, so no file is chosen.
        EXPECT_EQ(manager.FErrorMsg, "没有需要升级的文件!");
    }

    // A file swapped on the server: the download fails on its SHA-256 and
    // nothing is applied.
    Clean();
    Configure(kKeyA);
    WriteProgramFile("Main.exe", "m1");
    // As long as the list's byte count, so that its digest decides.
    Server->Set("Main.exe", "s2");
    // Clean removed the staged copies, so Main.exe is fetched and its SHA-256 checked.
    TUpdateManager manager("Update.ini");
    bool applied = false;
    manager.FOnUpdateLocal = [&] { applied = true; };
    EXPECT_EQ(ExitCodeOf([&] { manager.CheckForUpdates("M1"); }), kEnd);
    EXPECT_FALSE(applied);
    EXPECT_EQ(ReadProgramFile("Main.exe"), "m1");
    // The expected line is a prefix: it gives the received file's digest and stops where the
    // list's own digest follows.
    const std::string line = "下载文件[Main.exe]失败,升级被中断!原因:文件校验失败,SHA-256为" +
                             platform::HexOf(platform::Sha256Of("s2")) + ",升级列表为";
    EXPECT_NE(LogText(*manager.FUpdate->FLog).find(line), std::string::npos) << line;
}
