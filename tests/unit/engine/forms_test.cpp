// A file's smaller forms: which one is tried first, and the worker taking a
// compressed copy or a patch, checked, with a fallback for that file alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "platform/md5.h"
#include "platform/sha256.h"
#include "uFileForms.h"
#include "uUpdateManager.h"
#include "zstd_contents.h"
#include "zstd_vectors.h"

namespace {

using TAnswer = TTestHttpServer::TAnswer;

using namespace zstd_contents;

// Hex text of the SHA-256 of the given bytes; forms are named by this digest and patches name
// their base by it.
std::string Sha(const std::string& ABytes)
{
    return platform::HexOf(platform::Sha256Of(ABytes));
}

// A compressed form's size is its frame's byte length and its digest is that of the frame itself,
// not of the file it decodes to.
TFileForm Compressed(const std::string& AFrame)
{
    return {TFormKind::Compressed, static_cast<std::int64_t>(AFrame.size()), Sha(AFrame)};
}

// A patch also carries the digest of the base it applies to; ChooseForms matches that against the
// staged and installed copies.
TFileForm Patch(const std::string& AFrame, const std::string& ABase)
{
    return {TFormKind::Patch, static_cast<std::int64_t>(AFrame.size()), Sha(AFrame), Sha(ABase)};
}

// Size is left as "1" while Bytes holds the real length, which is what bounds how much a form may
// decode to.
TFileRcd EntryOf(const std::string& APath, const std::string& AContent, std::vector<TFileForm> AForms)
{
    TFileRcd rcd;
    rcd.Name = APath;
    rcd.Path = APath;
    rcd.Size = "1";
    platform::Md5 md5;
    md5.Update(AContent.data(), AContent.size());
    rcd.MD5 = md5.FinishHex();
    rcd.SHA256 = Sha(AContent);
    rcd.Bytes = static_cast<std::int64_t>(AContent.size());
    rcd.Forms = std::move(AForms);
    return rcd;
}

// The server path a form is fetched from: the forms folder plus the form's digest and ".zst"; the
// request lists below are built from it.
std::string UrlOf(const TFileForm& AForm)
{
    return std::string(kFormsFolder) + "/" + AForm.Sha256 + ".zst";
}

}  // namespace

// The record lists its forms as zst, fromB, fromA, so the expected order cannot simply be the
// stored order.
TEST(FileForms, TheCheapestFormThatFitsComesFirstEachOnce)
{
    // Form sizes 10, 20 and 30; patch bases are the digests written with 'A' and 'B'.
    const TFileForm fromA{TFormKind::Patch, 10, std::string(64, '1'), std::string(64, 'A')};
    const TFileForm fromB{TFormKind::Patch, 20, std::string(64, '2'), std::string(64, 'B')};
    const TFileForm zst{TFormKind::Compressed, 30, std::string(64, '3')};
    TFileRcd rcd;
    rcd.Bytes = 100;
    rcd.Forms = {zst, fromB, fromA};
    // An empty digest stands for no file at that place.
    const std::string a(64, 'A'), b(64, 'B'), none;
    const struct {
        const char* name;
        std::string staged, installed;
        std::vector<std::pair<std::string, std::string>> order;  // form digest, base
    } cases[] = {
        {"a patch from the staged copy first", a, b,
         {{fromA.Sha256, "S"}, {fromB.Sha256, "I"}, {zst.Sha256, ""}}},
        {"else from the installed file", none, b, {{fromB.Sha256, "I"}, {zst.Sha256, ""}}},
        {"both the same file: its patch once", a, a, {{fromA.Sha256, "S"}, {zst.Sha256, ""}}},
        {"bases of other files: the compressed copy", std::string(64, 'C'), none, {{zst.Sha256, ""}}},
        {"a base's digest in other case", std::string(64, 'a'), none, {{fromA.Sha256, "S"}, {zst.Sha256, ""}}},
    };
    // With staged A and installed B, fromA pairs with "S", fromB with "I", then the compressed
    // copy with no base; when both places hold A, fromA is listed once, with the staged label.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> order;
        // The labels passed with each digest come back as the choice's Base, which tells which
        // copy the patch applies to.
        for (const TFormChoice& choice : ChooseForms(rcd, c.staged, "S", c.installed, "I")) {
            order.emplace_back(choice.Form->Sha256, choice.Base);
        }
        EXPECT_EQ(order, c.order);
    }
    // Without a byte count nothing bounds what a form decodes to.
    rcd.Bytes = -1;
    // With no byte count, no form is offered at all and the file can only come whole.
    EXPECT_TRUE(ChooseForms(rcd, a, "S", b, "I").empty());
}

TEST(FileForms, TheSectionIsReadBackAndOlderReadersIgnoreIt)
{
    // The file's own SHA-256, which keys its lines in the forms section.
    const std::string file(64, 'F');
    const TFileForm patch{TFormKind::Patch, 12, std::string(64, 'D'), std::string(64, 'E')};
    const TFileForm zst{TFormKind::Compressed, 34, std::string(64, 'C')};
    // Fields are split by \x01: name, path, two size fields, a 32-character MD5, the SHA-256 and
    // the byte count 100.
    const std::string entry = std::string("a\x01" "a.dll\x01" "1\x01" "1\x01") + std::string(32, '0') + "\x01" + file +
                              "\x01" "100";
    const std::string text = "[DownFiles]\r\nF0=" + entry + "\r\n[Forms]\r\n" + FormKey(file, 0) + "=" +
                             FormValue(zst) + "\r\n" + FormKey(file, 1) + "=" + FormValue(patch) + "\r\n" +
                             // Lines of other forms are skipped: their file still comes whole.
                             FormKey(file, 2) + "=lz4\x01" "1\x01" + std::string(64, '9') + "\r\n" +
                             FormKey(file, 3) + "=zst\x01" "x\x01" + std::string(64, '9') + "\r\n" +
                             "nodigest.0=" + FormValue(zst) + "\r\n";
    // The file is parsed from text with CRLF line ends, as it would be read from disk.
    const platform::IniFile list = platform::IniFile::FromText(text);
    const auto forms = ReadFileForms(list);
    // The lz4 line, the line whose size is "x" and the key with no digest all yield nothing,
    // leaving one file with two forms in index order.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms.at(file), (std::vector<TFileForm>{zst, patch}));
    // The entries read as before, seven fields and no more.
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_NE(entries[0].Rcd, nullptr);
    EXPECT_EQ(entries[0].Rcd->Bytes, 100);
    // The local path uses a backslash and the "_forms" folder, unlike the server URL.
    EXPECT_EQ(FormPath(zst), std::string("_forms\\") + zst.Sha256 + ".zst");
}

using FormsTest = EngineFixture;

// The request of the whole file, in a case's list.
const char kWhole[] = "(the file)";

// Every form is checked before and after it is decoded; one that cannot be
// had or used costs one fallback for its file alone, and the file arrives.
TEST_F(FormsTest, AFileComesAsItsCheapestGoodFormOrWhole)
{
    const std::string patch = Frame(zstd_vectors::kPatch);
    const std::string plain = Frame(zstd_vectors::kPlain);
    // XOR with 0x55 changes the middle byte, so the frame's SHA-256 no longer matches the form's
    // digest.
    std::string corrupt = patch;
    corrupt[corrupt.size() / 2] ^= 0x55;
    const TFileForm patchForm = Patch(patch, Base());
    const TFileForm zstSmall = Compressed(plain);
    // A frame that decodes to far more than the entry's byte count.
    const TFileForm zstTooBig = Compressed(Frame(zstd_vectors::kZeros));
    // requests lists server paths in the order expected; logged holds text that must appear
    // somewhere in the log.
    struct Case {
        const char* name;
        TFileRcd entry;
        std::string staged, installed;  // "" none
        std::vector<std::pair<TFileForm, std::string>> served;  // form, its bytes on the server
        std::vector<std::string> requests;
        std::vector<std::string> logged;
    };
    const TFileRcd newFile = EntryOf("f.txt", New(), {patchForm});
    const TFileRcd smallFile = EntryOf("s.txt", Small(), {zstSmall});
    const Case cases[] = {
        {"a compressed copy", smallFile, "", "", {{zstSmall, plain}}, {UrlOf(zstSmall)},
         {"文件[s.txt]以压缩文件下载," + std::to_string(plain.size()) + "字节"}},
        {"a patch from the staged copy", newFile, Base(), "", {{patchForm, patch}}, {UrlOf(patchForm)},
         {"文件[f.txt]以补丁下载," + std::to_string(patch.size()) + "字节,基于" + ProgramDir + "Update\\f.txt"}},
        {"a patch from the installed file", newFile, "", Base(), {{patchForm, patch}}, {UrlOf(patchForm)},
         {"文件[f.txt]以补丁下载," + std::to_string(patch.size()) + "字节,基于" + ProgramDir + "f.txt"}},
        {"no base for the patch: the whole file", newFile, "", "edited", {{patchForm, patch}}, {kWhole}, {}},
        {"a corrupt patch: the whole file", newFile, Base(), "", {{patchForm, corrupt}},
         {UrlOf(patchForm), kWhole},
         {"文件[f.txt]的补丁[" + patchForm.Sha256 + "]不可用,原因:文件校验失败,SHA-256为" + Sha(corrupt)}},
        {"a missing compressed copy: the whole file", smallFile, "", "", {}, {UrlOf(zstSmall), kWhole},
         {"文件[s.txt]的压缩文件[" + zstSmall.Sha256 + "]不可用,原因:HTTP/1.1 404"}},
        {"a frame that decodes past its entry: the whole file", EntryOf("s.txt", Small(), {zstTooBig}), "", "",
         {{zstTooBig, Frame(zstd_vectors::kZeros)}}, {UrlOf(zstTooBig), kWhole},
         {"文件[s.txt]的压缩文件[" + zstTooBig.Sha256 + "]不可用"}},
        {"a patch that does not fit its base: the whole file", EntryOf("f.txt", New(), {Patch(patch, "other")}),
         "other", "", {{Patch(patch, "other"), patch}}, {UrlOf(Patch(patch, "other")), kWhole},
         {"文件[f.txt]的补丁[" + Patch(patch, "other").Sha256 + "]不可用"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an emptied program folder.
        Clean();
        if (!c.staged.empty()) {
            // A staged copy sits under "Update\"; an installed file sits at the entry's path in
            // the program folder.
            WriteProgramFile("Update\\" + c.entry.Path, c.staged);
        }
        if (!c.installed.empty()) {
            WriteProgramFile(c.entry.Path, c.installed);
        }
        const std::string content = c.entry.Path == "f.txt" ? New() : Small();
        Server->Set(c.entry.Path, content);
        // Every form is first answered with 404, then the served ones overwrite that, so a form
        // without bytes reads as missing.
        for (const TFileForm& form : c.entry.Forms) {
            Server->Set(UrlOf(form), TAnswer{"Not Found", 404});
        }
        for (const auto& [form, bytes] : c.served) {
            Server->Set(UrlOf(form), bytes);
        }
        // Only this download's requests are compared.
        Server->ClearRequests();
        TUpdate worker(Server->Url());
        // Any pause the worker asks for returns at once.
        worker.FPause = [](unsigned) {};
        TRecordingWindow wizard;
        // Progress messages go to the recording window; it is cleared after the call so it is not
        // the target once the case ends.
        MainNotifyWnd = wizard.Handle();

        EXPECT_TRUE(worker.DownloadFile(c.entry, false)) << worker.FLastError;
        MainNotifyWnd = 0;

        // kWhole stands for the file's own path, where the whole content is served.
        std::vector<std::string> requests = c.requests;
        for (std::string& r : requests) {
            if (r == kWhole) {
                r = c.entry.Path;
            }
        }
        // A failed form is followed by exactly one request for the whole file, and an unusable
        // base means the form is never asked for.
        EXPECT_EQ(Server->Requests(), requests);
        // Whatever route was taken, the staged copy ends up holding the whole expected content.
        EXPECT_EQ(ReadProgramFile("Update\\" + c.entry.Path), content);
        const std::string log = LogText(*worker.FLog);
        // Lines are matched as substrings, so some cases check only the start of a message.
        for (const std::string& line : c.logged) {
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
        // One end of progress for the file, whatever forms it took.
        int ends = 0;
        for (const TRecorded& r : wizard.Messages) {
            ends += r.Msg == WM_PROC_PROGRESS && r.LParam == UM_PROGRESS_END ? 1 : 0;
        }
        EXPECT_EQ(ends, 1);
        // No form or partial copy left behind.
        std::error_code ec;
        // The error code keeps either filesystem call from throwing when Temp is absent.
        EXPECT_TRUE(std::filesystem::is_empty(ProgramPath("Temp"), ec) || !std::filesystem::exists(ProgramPath("Temp")));
    }
}
