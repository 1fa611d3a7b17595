// The download worker and the update manager against a local HTTP server,
// in-process: boxes answered, the immediate end thrown, traces captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "EngineFixture.h"
#include "platform/files.h"
#include "platform/pump.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "uMessageUnit.h"
#include "uDigest.h"
#include "uNetError.h"
#include "uPartialDownload.h"
#include "uRetryPolicy.h"
#include "uShare.h"
#include "uUpdateManager.h"

namespace {

// The exit code that ExitCodeOf is expected to report when a run ends at its boundary; the
// copy-pass test also throws it in ExitCalled to end a run partway.
const std::uint32_t kEnd = 4194304;

// Builds the record the wizard window should receive for one status line: WM_PROC_STATUS with
// WParam 0 and LParam UM_STATUS_TEXT. The tests compare whole message lists, so every field has to
// match.
TRecorded Status(const std::string& AText)
{
    return {WM_PROC_STATUS, 0, UM_STATUS_TEXT, AText};
}

// A record as the list's reader makes it.
TFileRcd Record(const std::string& APath, const std::string& AMD5 = {})
{
    // The path fills both of the first two fields and "1" the third. An empty AMD5 gives an entry
    // with no digest, and the first download case shows any body is then accepted.
    return {APath, APath, "1", "", AMD5};
}

// Entries chosen for an update: records the caller keeps.
TUpdateFiles Chosen(const std::vector<TFileRcd>& ARecords)
{
    // The returned list is built from the records the caller passes in. Every test keeps that
    // vector alive in the same scope as the returned TUpdateFiles.
    TUpdateFiles files;
    for (const TFileRcd& rcd : ARecords) {
        files.Add(rcd);
    }
    return files;
}

// ---------------------------------------------------------------------------
// The worker

using WorkerTest = EngineFixture;

// One row of the download table. Every request for the file gets the same answer, and `reason` is
// compared after the fixed failure prefix. A reason of "*" accepts any text, for network failures
// whose wording is not fixed.
struct DownloadCase {
    const char* name;
    TTestHttpServer::TAnswer answer;  // to every request
    std::string expectedMd5;
    bool result;
    std::string staged;  // content of the staged file afterwards
    std::string reason;  // "" when it succeeded
    std::vector<unsigned> pauses = {};  // before each attempt after the first
};

// The byte progress a window received, in order.
std::vector<TRecorded> ProgressOf(const TRecordingWindow& AWindow)
{
    // Keeps only WM_PROC_PROGRESS messages, in the order they arrived. Dropping status lines lets
    // the tests index begin, work and end steps directly.
    std::vector<TRecorded> progress;
    for (const TRecorded& r : AWindow.Messages) {
        if (r.Msg == WM_PROC_PROGRESS) {
            progress.push_back(r);
        }
    }
    return progress;
}

// The partial copies and their tags in Temp\.
std::vector<std::string> PartialFiles(const std::string& AProgramDir)
{
    std::vector<std::string> names = platform::ListFileNames(AProgramDir + "Temp\\");
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return !TPartialDownload::IsPartialName(n); }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

// Each case stages an older copy, downloads without aborting and checks five things: the staged
// file, the pauses, the requests, the manager and wizard messages, and the log. A failure must
// leave the older copy in place.
TEST_F(WorkerTest, DownloadFileReportsEachOutcomeAndReplacesTheStagedCopyOnlyWithAGoodOne)
{
    const std::string body = "content of sub\\a.dll, long enough to come in one piece";
    const std::string older = "the copy an earlier run staged";
    // Worked row: "body cut short, every time" cuts each answer after 10 bytes. That gives three
    // pauses (1000, 2000, 4000 ms), so four requests. Its reason is "*" because the network text
    // varies. A digest that is not hex digits of the expected form is not checked at all.
    const DownloadCase cases[] = {
        {"whole body", {body}, "", true, body, ""},
        {"whole body with its digest, other case", {body}, UpperAscii(Md5Of(body)), true, body, ""},
        {"digest of another form is not checked", {body}, "not-a-digest", true, body, ""},
        {"404", {"", 404}, "", false, older, "HTTP/1.1 404 Not Found"},
        {"body cut short, every time", {body, 200, 10}, "", false, older, "*", {1000, 2000, 4000}},
        {"body that is not what the list says", {"other bytes"}, Md5Of(body), false, older,
         "文件校验失败,MD5为" + Md5Of("other bytes") + ",升级列表为" + Md5Of(body)},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clean resets the program directory, so each case starts without the previous case's
        // staged copy or partial files.
        Clean();
        // This older copy is what every failing case must still find afterwards.
        WriteProgramFile("Update\\sub\\a.dll", older);
        Server->Set("sub/a.dll", c.answer);
        // Requests() must count only this case's attempts.
        Server->ClearRequests();
        TRecordingWindow wizard;
        TRecordingWindow manager;
        // MainNotifyWnd is the global wizard window; status and byte progress go there, not to the
        // manager window.
        MainNotifyWnd = wizard.Handle();
        TUpdate worker(Server->Url());
        worker.FManagerWnd = manager.Handle();
        std::vector<unsigned> pauses;
        // Replacing FPause records each pause instead of sleeping, so the retry schedule can be
        // compared and the test stays fast.
        worker.FPause = [&](unsigned AMs) { pauses.push_back(AMs); };

        // The second argument false asks for a plain failure result instead of an abort exception.
        EXPECT_EQ(worker.DownloadFile(Record("sub\\a.dll", c.expectedMd5), false), c.result);

        EXPECT_EQ(ReadProgramFile("Update\\sub\\a.dll"), c.staged);
        EXPECT_EQ(pauses, c.pauses);
        // One request per attempt. With three pauses there are four requests, all for the slash
        // form of the path.
        EXPECT_EQ(Server->Requests(), std::vector<std::string>(c.pauses.size() + 1, "sub/a.dll"));
        // Nothing is left to resume: there is no digest to check a splice by,
        // or the copy was whole.
        EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
        // Without an abort, the manager gets exactly one UM_FILE_DONE even when the file failed,
        // so its queue keeps moving.
        EXPECT_EQ(manager.Messages, (std::vector<TRecorded>{{WM_UPDATE_NOTIFY, 0, UM_FILE_DONE, ""}}));
        // Once byte progress is stripped, every case shows the same two status lines, the start
        // line and the completion line, failures included.
        EXPECT_EQ(wizard.WithoutByteProgress(),
                  (std::vector<TRecorded>{Status("正在下载文件 sub\\a.dll"), Status("sub\\a.dll 下载完成")}));
        // One step of the wizard's total gauge per file, however many attempts.
        const auto count = [&](platform::LParam ACode) {
            // Counts the wizard's progress messages carrying one LParam code. Begin and end mark
            // one step of the overall gauge.
            return std::count_if(wizard.Messages.begin(), wizard.Messages.end(),
                                 [&](const TRecorded& r) { return r.Msg == WM_PROC_PROGRESS && r.LParam == ACode; });
        };
        // Only an answer with status 200 opens a step. The cut case has four attempts but still
        // yields exactly one begin and one end; the 404 case yields none.
        const long steps = c.answer.Status == 200 ? 1 : 0;
        EXPECT_EQ(count(UM_PROGRESS_BEGIN), steps);
        EXPECT_EQ(count(UM_PROGRESS_END), steps);
        const std::string log = LogText(*worker.FLog);
        // The completion line is logged in every case, before the outcome decides whether
        // FLastError is set.
        EXPECT_NE(log.find("sub\\a.dll 下载完成"), std::string::npos);
        const std::string prefix = "下载文件[sub\\a.dll]失败,升级被中断!原因:";
        if (c.reason.empty()) {
            EXPECT_EQ(worker.FLastError, "");
            EXPECT_TRUE(HasTrace("sub\\a.dll 下载完成"));
        } else {
            // rfind(prefix, 0) == 0 is a starts-with test. ASSERT stops the case here so the exact
            // comparison below is not made against an unrelated message.
            ASSERT_EQ(worker.FLastError.rfind(prefix, 0), 0u) << worker.FLastError;
            if (c.reason != "*") {
                EXPECT_EQ(worker.FLastError, prefix + c.reason);
            }
            EXPECT_TRUE(HasTrace(worker.FLastError));
            // Only the last failure reaches the error path.
            std::size_t errors = 0;
            // Counts occurrences of the failure prefix in the log. Retry lines use a different
            // wording, so exactly one match means only the final attempt was reported as the
            // failure.
            for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
                ++errors;
            }
            EXPECT_EQ(errors, 1u);
            EXPECT_NE(log.find(worker.FLastError), std::string::npos);
        }
        // Each retry line states the pause in whole seconds and the 1-based retry number. For
        // example, the third pause of 4000 ms must appear as 4 seconds and retry 3.
        for (std::size_t n = 1; n <= c.pauses.size(); ++n) {
            const std::string retry = "下载文件[sub\\a.dll]失败," + std::to_string(c.pauses[n - 1] / 1000) + "秒后第" +
                                      std::to_string(n) + "次重试,原因:";
            EXPECT_NE(log.find(retry), std::string::npos) << retry;
            // The retry line must also reach the trace output, not only the log file.
            EXPECT_TRUE(std::any_of(Traces.begin(), Traces.end(), [&](const std::string& t) {
                return t.find(retry) != std::string::npos;
            })) << retry;
        }
        // The non-aborting path never shows a message box; boxes belong to the run's boundary.
        EXPECT_TRUE(Boxes.empty());
        // Traces are cleared so that HasTrace in the next case cannot match a line from this one.
        Traces.clear();
    }
}

// Servers name files with bytes of 0x80 and above either as the list's
// GB2312 bytes or in UTF-8; the GB2312 form is asked first, the UTF-8 one
// only after its 404. Names are written as bytes: the literals are GB2312.
TEST_F(WorkerTest, ANameWithWideCharactersIsAskedForOnceMoreInUtf8AfterA404)
{
    // The digest passed below makes a wrong body fail, so only the right URL form can succeed.
    const std::string body = "report 2.0";
    const std::string gbPath = "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll";  // 插件\报表.dll
    // The server key for the list's bytes: each byte at or above 0x80 is percent-escaped as it
    // stands, and the backslash becomes a slash.
    const std::string gbTarget = "%B2%E5%BC%FE/%B1%A8%B1%ED.dll";
    // The same name re-encoded to UTF-8 before escaping; it is asked for only after the first form
    // answers 404.
    const std::string utf8Target = "%E6%8F%92%E4%BB%B6/%E6%8A%A5%E8%A1%A8.dll";
    const std::string notFound = "HTTP/1.1 404 Not Found";
    // One row gives what the server holds and the exact request sequence. An empty reason means
    // the file must arrive.
    const struct {
        const char* name;
        std::string path;
        std::vector<std::pair<std::string, TTestHttpServer::TAnswer>> served;
        std::vector<std::string> requests;
        std::string reason;  // "" when the file arrives
    } cases[] = {
        {"GB2312 name served", gbPath, {{gbTarget, {body}}}, {gbTarget}, ""},
        {"only the UTF-8 name served", gbPath, {{utf8Target, {body}}}, {gbTarget, utf8Target}, ""},
        {"both served: the GB2312 one is taken", gbPath, {{gbTarget, {body}}, {utf8Target, {"other"}}}, {gbTarget},
         ""},
        {"neither served", gbPath, {}, {gbTarget, utf8Target}, notFound},
        {"UTF-8 name answers 404 too", gbPath, {{utf8Target, {"", 404}}}, {gbTarget, utf8Target}, notFound},
        {"another status is no reason to ask again", gbPath, {{gbTarget, {"", 500}}, {utf8Target, {body}}},
         {gbTarget}, "HTTP/1.1 500 Internal Server Error"},
        {"ASCII name: one form only", "sub\\a.dll", {}, {"sub/a.dll"}, notFound},
        {"second byte 0x5C is no separator", "\xD5\x5C" "a.dll", {{"%E8%AA%A0a.dll", {body}}},
         {"%D5%5Ca.dll", "%E8%AA%A0a.dll"}, ""},
        {"blank and GBK character escaped in UTF-8", "a b\x81\x40.txt", {{"a%20b%E4%B8%82.txt", {body}}},
         {"a%20b%81%40.txt", "a%20b%E4%B8%82.txt"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps answers across iterations, so both forms are reset to 404 before this
        // case's answers are set.
        Server->Set(gbTarget, TTestHttpServer::TAnswer{"", 404});
        Server->Set(utf8Target, TTestHttpServer::TAnswer{"", 404});
        for (const auto& [target, answer] : c.served) {
            Server->Set(target, answer);
        }
        Server->ClearRequests();
        TUpdate worker(Server->Url());

        // Succeeds exactly when the row expects no reason.
        EXPECT_EQ(worker.DownloadFile(Record(c.path, Md5Of(body)), false), c.reason.empty());

        // The first form is always asked first; the second appears only when the first answered
        // 404. A 500 stops after one request.
        EXPECT_EQ(Server->Requests(), c.requests);
        if (c.reason.empty()) {
            // The file is staged under the list's own bytes, whichever URL form delivered it.
            EXPECT_EQ(ReadProgramFile("Update\\" + c.path), body);
            EXPECT_EQ(worker.FLastError, "");
        } else {
            // The failure names the file as the list does.
            EXPECT_EQ(worker.FLastError, "下载文件[" + c.path + "]失败,升级被中断!原因:" + c.reason);
        }
        // Resets the targets this row served, including those that are neither gbTarget nor
        // utf8Target, so later rows start from 404.
        for (const auto& [target, answer] : c.served) {
            Server->Set(target, TTestHttpServer::TAnswer{"", 404});
        }
        Traces.clear();
    }
}

// A file of the update takes at most its byte count, the list and the notes
// at most kMaxListBytes: a server that announces more is refused before
// anything of the body is written, and the staged copy stays as it was.
TEST_F(WorkerTest, NoMoreIsTakenThanTheListSaysOrTheListBoundAllows)
{
    using TAnswer = TTestHttpServer::TAnswer;
    // Ten bytes. The digest of whatever is served is passed below, so a refusal can come only from
    // the size bounds.
    const std::string body = "0123456789";
    // A body of exactly kMaxListBytes, the largest list that must still be accepted.
    const std::string big(static_cast<std::size_t>(kMaxListBytes), 'n');
    const std::string older = "older";
    // In `bytes`, -1 means no byte count and -2 means the call goes through the list overload
    // instead of an entry.
    const struct {
        const char* name;
        std::string served;
        std::int64_t bytes;  // the entry's byte count; -2: a list download
        std::string kept;    // a partial copy an earlier run left
        bool result;
        std::vector<std::string> ranges;  // the Range header of each request
    } cases[] = {
        {"exactly the byte count", body, 10, "", true, {""}},
        {"one byte more than the byte count", body + "x", 10, "", false, {""}},
        {"far more than the byte count", std::string(1 << 20, 'x'), 10, "", false, {""}},
        {"no byte count: only the ceiling bounds it", std::string(1 << 20, 'x'), -1, "", true, {""}},
        {"an empty file takes no byte", body, 0, "", false, {""}},
        {"an empty file", "", 0, "", true, {""}},
        {"the list at its bound", big, -2, "", true, {""}},
        {"the list one byte past it", big + "n", -2, "", false, {""}},
        {"fewer bytes than the count: the digest decides", body.substr(0, 5), 10, "", true, {""}},
        {"the rest of a kept copy: its start counts", body, 10, "01234", true, {"bytes=5-"}},
        {"the rest of a kept copy past the count", body + "x", 10, "01234", false, {"bytes=5-"}},
        {"a kept copy as long as the count: asked for whole", body, 10, body, true, {""}},
    };
    // PartName returns a path under ProgramDir; stripping that prefix gives the relative form that
    // WriteProgramFile expects.
    const std::string part = TPartialDownload::PartName(TWorkDirs(ProgramDir), "f.bin").substr(ProgramDir.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteProgramFile("Update\\f.bin", older);
        // The digest is of the served body, so the "fewer bytes" row passes on content even though
        // it is below the count.
        TFileRcd rcd = Record("f.bin", Md5Of(c.served));
        // Bytes is the entry's byte count that bounds the transfer.
        rcd.Bytes = c.bytes;
        if (!c.kept.empty()) {
            WriteProgramFile(part, c.kept);
            // A tag holds the validator on its first line and the expected digest on its second.
            // Both must match for the kept copy to be resumed.
            WriteProgramFile(part + ".tag", "\"v1\"\n" + rcd.MD5 + "\n");
        }
        // The server sends ETag "v1" and honours Range requests, so the kept-copy rows can be
        // resumed.
        Server->Set("f.bin", TAnswer{c.served}.WithETag("\"v1\"").WithRanges());
        Server->ClearRequests();
        TUpdate worker(Server->Url());
        // A no-op pause keeps any retries from slowing the table.
        worker.FPause = [](unsigned) {};

        // A -2 row uses the overload that takes a path, which is bound by kMaxListBytes and not by
        // a byte count.
        const bool ok = c.bytes == -2 ? worker.DownloadFile("f.bin", false) : worker.DownloadFile(rcd, false);

        EXPECT_EQ(ok, c.result) << worker.FLastError;
        // Only a successful download replaces the older staged copy.
        EXPECT_EQ(ReadProgramFile("Update\\f.bin"), c.result ? c.served : older);
        if (!c.result) {
            // Each refusal here is a size refusal, and its message names what was accepted.
            EXPECT_NE(worker.FLastError.find("accepted"), std::string::npos) << worker.FLastError;
        }
        std::vector<std::string> ranges;
        // Heads() gives each request head in order. An absent Range header reads as "", which the
        // rows use for a whole-file request.
        for (const std::string& head : Server->Heads()) {
            ranges.push_back(TTestHttpServer::Header(head, "Range"));
        }
        EXPECT_EQ(ranges, c.ranges);
        // Nothing of a refused body is kept to be resumed.
        EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
        Traces.clear();
    }
}

TEST_F(WorkerTest, ByteProgressOfATransferReachesTheWizardOnly)
{
    // 100000 bytes is large enough for several progress messages between begin and end.
    const std::string body(100000, 'x');
    Server->Set("big.bin", body);
    TRecordingWindow wizard;
    TRecordingWindow manager;
    TUpdate worker(Server->Url());
    worker.FManagerWnd = manager.Handle();

    // No wizard yet: nothing is delivered, the manager still hears of the file.
    ASSERT_TRUE(worker.DownloadFile("big.bin", false));
    EXPECT_TRUE(wizard.Messages.empty());
    // The manager's single message is its UM_FILE_DONE, which does not depend on a wizard.
    EXPECT_EQ(manager.Messages.size(), 1u);

    MainNotifyWnd = wizard.Handle();
    ASSERT_TRUE(worker.DownloadFile("big.bin", false));
    const std::vector<TRecorded> progress = ProgressOf(wizard);
    // At least a begin, one work step and an end are needed for the checks below.
    ASSERT_GE(progress.size(), 3u);
    // Begin carries the total size in WParam, so the gauge knows its range before any byte
    // arrives.
    EXPECT_EQ(progress.front(), (TRecorded{WM_PROC_PROGRESS, body.size(), UM_PROGRESS_BEGIN, ""}));
    EXPECT_EQ(progress.back(), (TRecorded{WM_PROC_PROGRESS, 0, UM_PROGRESS_END, ""}));
    // The last work message reports the full size just before the end.
    EXPECT_EQ(progress[progress.size() - 2], (TRecorded{WM_PROC_PROGRESS, body.size(), UM_PROGRESS_WORK, ""}));
    // Every message between the first and the last is a work step, and the byte counts never go
    // backwards from one step to the next.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        EXPECT_EQ(progress[i].LParam, UM_PROGRESS_WORK);
        if (i > 1) {
            EXPECT_LE(progress[i - 1].WParam, progress[i].WParam);
        }
    }
}

TEST_F(WorkerTest, AFailureThatMustNotHappenAbortsTheUpdateBeforeTheFileIsReportedDone)
{
    const std::string body = "the real content";
    // Both rows are failures that no retry would help: a 404, and a body whose digest differs from
    // the list's.
    const DownloadCase cases[] = {
        {"404", {"", 404}, "", false, "", "HTTP/1.1 404 Not Found"},
        {"wrong content", {"forged"}, Md5Of(body), false, "forged",
         "文件校验失败,MD5为" + Md5Of("forged") + ",升级列表为" + Md5Of(body)},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Boxes from earlier cases would otherwise hide whether this abort showed one.
        Boxes.clear();
        Server->Set("Main.exe", c.answer);
        TRecordingWindow manager;
        TUpdate worker(Server->Url());
        worker.FManagerWnd = manager.Handle();
        const std::string text = "下载文件[Main.exe]失败,升级被中断!原因:" + c.reason;
        // The second argument true turns a failed file into a TUpdateAbort carrying the full
        // failure text.
        try {
            worker.DownloadFile(Record("Main.exe", c.expectedMd5), true);
            // Reached only if DownloadFile returned instead of throwing.
            ADD_FAILURE() << "returned";
        } catch (const TUpdateAbort& e) {
            EXPECT_EQ(e.what(), text);
        }
        EXPECT_TRUE(HasTrace(text));
        EXPECT_NE(LogText(*worker.FLog).find(text), std::string::npos);
        // The run's boundary shows it; the file is never reported done.
        EXPECT_TRUE(Boxes.empty());
        EXPECT_TRUE(manager.Messages.empty());
        EXPECT_EQ(LogText(*worker.FLog).find("Main.exe 下载完成"), std::string::npos);
    }
}

TEST_F(WorkerTest, RefusesWhatItCannotOrMustNotWrite)
{
    // Both refusals below must happen without the server being asked.
    TRecordingWindow manager;
    TUpdate worker(Server->Url());
    worker.FManagerWnd = manager.Handle();
    // A blank path: nothing at all happens.
    EXPECT_FALSE(worker.DownloadFile(" \t ", true));
    // No place for the partial copy (a file where Temp\ belongs): the error
    // reaches the caller before anything is sent.
    WriteProgramFile("Temp", "not a directory");
    // This error propagates as the OS error itself, not as a failed download or an abort.
    EXPECT_THROW(worker.DownloadFile("taken.dll", false), platform::OsError);

    EXPECT_TRUE(Server->Requests().empty());
    EXPECT_TRUE(manager.Messages.empty());
    EXPECT_TRUE(Boxes.empty());
    EXPECT_TRUE(Traces.empty());

    // A file of the update that cannot be put in its staged place (a
    // directory there): a failed download, its copy removed.
    std::filesystem::remove(ProgramPath("Temp"));
    Server->Set("taken.dll", "t");
    // A directory where the staged file goes makes the final move fail after the body has arrived.
    std::filesystem::create_directories(ProgramPath("Update\\taken.dll"));
    try {
        worker.DownloadFile(Record("taken.dll"), true);
        ADD_FAILURE() << "returned";
    } catch (const TUpdateAbort& e) {
        const std::string prefix = "下载文件[taken.dll]失败,升级被中断!原因:";
        // The reason after the prefix must not be empty, although its OS wording is not fixed.
        ASSERT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), prefix.size());
        // FLastError holds the same text that the exception carries.
        EXPECT_EQ(worker.FLastError, e.what());
        EXPECT_TRUE(HasTrace(e.what()));
    }
    EXPECT_TRUE(manager.Messages.empty());
    // The downloaded copy that could not be placed leaves neither a partial file nor a tag.
    EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
}

// Which failures are tried again, how often and after which pauses; the
// file either arrives whole or the staged copy stays as it was.
TEST_F(WorkerTest, PassingTroublesAreTriedAgainWithGrowingPausesOthersEndTheFileAtOnce)
{
    using TAnswer = TTestHttpServer::TAnswer;
    // The digest below makes a forged body a content failure, which is never retried.
    const std::string body = "a file that arrives in the end";
    // A port that nobody listens on: taken, then given back.
    int closedPort = 0;
    {
        // The server's destructor releases the port, so a later connection to it is expected to be
        // refused.
        TTestHttpServer gone;
        closedPort = gone.Port();
    }
    const struct {
        const char* name;
        // Each request takes the next answer, and the last answer repeats.
        std::vector<TAnswer> answers;  // one per request, the last one stays
        bool refused;                  // no server at all
        std::vector<unsigned> pauses;  // before each attempt after the first
        bool result;
    } cases[] = {
        {"503, then the file", {{"", 503}, {body}}, false, {1000}, true},
        {"502 three times, then the file", {{"", 502}, {"", 502}, {"", 502}, {body}}, false, {1000, 2000, 4000}, true},
        {"504 for ever", {{"", 504}}, false, {1000, 2000, 4000}, false},
        {"500", {{"", 500}}, false, {}, false},
        {"403", {{"", 403}}, false, {}, false},
        {"cut once, then the file", {{body, 200, 5}, {body}}, false, {1000}, true},
        {"time-out once, then the file", {TAnswer{body, 200, 5}.WithStall(), {body}}, false, {1000}, true},
        {"time-out for ever: one retry only", {TAnswer{body, 200, 5}.WithStall()}, false, {1000}, false},
        {"wrong content", {{"forged"}}, false, {}, false},
        {"connection refused", {}, true, {1000, 2000, 4000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteProgramFile("Update\\a.dll", "older");
        // A server of its own: a stalled one still holds its connections.
        TTestHttpServer server;
        server.Set("a.dll", c.answers);
        // The refused row points at the closed port, so every attempt fails at connection time.
        TUpdate worker(c.refused ? "http://127.0.0.1:" + std::to_string(closedPort) + "/" : server.Url());
        // A short read time-out makes the stalled answers end quickly.
        worker.FHttp->ReadTimeout = 300;
        std::vector<unsigned> pauses;
        worker.FPause = [&](unsigned AMs) { pauses.push_back(AMs); };

        EXPECT_EQ(worker.DownloadFile(Record("a.dll", Md5Of(body)), false), c.result) << worker.FLastError;

        EXPECT_EQ(pauses, c.pauses);
        // In the refused row nothing reaches a server, so there are no requests to count.
        if (!c.refused) {
            EXPECT_EQ(server.Requests().size(), c.pauses.size() + 1);
        }
        // The older copy survives every failure; a success replaces it with the whole body.
        EXPECT_EQ(ReadProgramFile("Update\\a.dll"), c.result ? body : "older");
    }
}

// The bounds of one run: 3 more attempts of a file, 1 after a time-out, 8 in
// the run, 15 s of pauses in the run.
TEST(RetryBudget, BoundsTheAttemptsOfAFileAndOfTheRun)
{
    // Short names keep the step table readable.
    constexpr TTransferFault P = TTransferFault::Passing;
    constexpr TTransferFault T = TTransferFault::TimedOut;
    constexpr TTransferFault F = TTransferFault::Final;
    // One step: whether a new file starts, the failure that occurred, and the pause expected
    // before the next attempt.
    struct Step {
        bool newFile;
        TTransferFault fault;
        unsigned pause;  // 0: no other attempt
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a final failure", {{true, F, 0}}},
        {"passing troubles of one file", {{true, P, 1000}, {false, P, 2000}, {false, P, 4000}, {false, P, 0}}},
        {"one retry after a time-out", {{true, T, 1000}, {false, T, 0}}},
        {"a time-out after other troubles", {{true, P, 1000}, {false, T, 2000}, {false, P, 4000}}},
        {"a new file starts its own count", {{true, P, 1000}, {false, P, 2000}, {true, P, 1000}}},
        {"15 s of pauses in a run",
         {{true, P, 1000}, {false, P, 2000}, {false, P, 4000}, {true, P, 1000}, {false, P, 2000}, {false, P, 4000},
          {true, P, 1000}, {false, P, 0}}},
        {"8 retries in a run",
         {{true, T, 1000}, {true, T, 1000}, {true, T, 1000}, {true, T, 1000}, {true, T, 1000}, {true, T, 1000},
          {true, T, 1000}, {true, T, 1000}, {true, T, 0}, {true, P, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRetryBudget budget;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.steps[i].newFile) {
                // StartFile resets the per-file count and doubling, but not the run's totals.
                budget.StartFile();
            }
            // An empty result means no further attempt; value_or(0) maps it to the tables' 0.
            EXPECT_EQ(budget.Next(c.steps[i].fault).value_or(0), c.steps[i].pause);
        }
        // Whatever the sequence, the run's counters stay within their limits.
        EXPECT_LE(budget.RunRetries(), TRetryBudget::kRetriesPerRun);
        EXPECT_LE(budget.RunPausedMs(), TRetryBudget::kRunPauseMs);
    }
}

TEST(RetryBudget, KnowsWhichFailuresMayPass)
{
    const struct {
        const char* name;
        std::function<void()> raise;
        TTransferFault fault;
    } cases[] = {
        {"refused", [] { throw ENetError(TNetFailure::Connect, "x"); }, TTransferFault::Passing},
        {"reset while sending", [] { throw ENetError(TNetFailure::Send, "x"); }, TTransferFault::Passing},
        {"cut mid-body", [] { throw ENetError(TNetFailure::Recv, "x"); }, TTransferFault::Passing},
        {"time-out", [] { throw ENetError(TNetFailure::TimedOut, "x"); }, TTransferFault::TimedOut},
        {"502", [] { throw EHttpStatusError(502, "x"); }, TTransferFault::Passing},
        {"503", [] { throw EHttpStatusError(503, "x"); }, TTransferFault::Passing},
        {"504", [] { throw EHttpStatusError(504, "x"); }, TTransferFault::Passing},
        {"500", [] { throw EHttpStatusError(500, "x"); }, TTransferFault::Final},
        {"404", [] { throw EHttpStatusError(404, "x"); }, TTransferFault::Final},
        {"SOCKS refusal", [] { throw ENetError(TNetFailure::Socks, "x"); }, TTransferFault::Final},
        {"HTTP proxy refusal", [] { throw ENetError(TNetFailure::HttpProxy, "x"); }, TTransferFault::Final},
        {"certificate refused", [] { throw ENetError(TNetFailure::Tls, "x"); }, TTransferFault::Final},
        {"no such host", [] { throw ENetError(TNetFailure::Resolve, "x"); }, TTransferFault::Final},
        {"not HTTP", [] { throw ENetError(TNetFailure::Protocol, "x"); }, TTransferFault::Final},
        {"longer than accepted", [] { throw ENetError(TNetFailure::TooLarge, "x"); }, TTransferFault::Final},
        {"disk full", [] { throw platform::OsError("x", 28); }, TTransferFault::Final},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
        } catch (const std::exception& e) {
            // FaultOf classifies from the caught exception alone.
            EXPECT_EQ(FaultOf(e), c.fault);
        }
    }
}

// A copy broken off is kept with the server's validator; the next attempt,
// in the same run or the next, asks for the rest and appends it only when
// the server sends exactly that, else it starts over. What is finally
// staged is checked whole, kept bytes included.
TEST_F(WorkerTest, ABrokenCopyIsResumedWhereItBrokeOrStartedOver)
{
    using TAnswer = TTestHttpServer::TAnswer;
    // Numbered lines up to at least 3000 bytes, so a splice at the wrong offset changes the
    // content and fails the digest.
    std::string body;
    for (int i = 0; body.size() < 3000; ++i) {
        body += "line " + std::to_string(i) + " of the file\r\n";
    }
    const std::string digest = Md5Of(body);
    // Each answer carries ETag "v1" and honours Range.
    const TAnswer ranged = TAnswer{body}.WithETag("\"v1\"").WithRanges();
    // The Range and If-Range headers of one request; "" means the header was absent.
    struct Request {
        std::string range;    // "" none
        std::string ifRange;  // "" none
        bool operator==(const Request&) const = default;
    };
    const struct {
        const char* name;
        std::string kept;  // the copy an earlier run left ("" none)
        std::string tag;   // its tag
        std::vector<TAnswer> answers;
        std::vector<Request> requests;
        std::vector<unsigned> pauses;
        bool result;
        std::string logged;  // a line of the log ("" none)
    } cases[] = {
        {"cut once, then the rest", "", "", {TAnswer(ranged).WithCut(1000), ranged},
         {{"", ""}, {"bytes=1000-", "\"v1\""}}, {1000}, true, "下载文件[a.dll]自第1000字节续传"},
        {"cut once, then the server sends all", "", "", {TAnswer(ranged).WithCut(1000), {body}},
         {{"", ""}, {"bytes=1000-", "\"v1\""}}, {1000}, true, ""},
        {"kept by an earlier run", body.substr(0, 700), "\"v1\"\n" + digest + "\n", {ranged},
         {{"bytes=700-", "\"v1\""}}, {}, true, "下载文件[a.dll]自第700字节续传"},
        {"kept without a validator", body.substr(0, 700), "\n" + digest + "\n", {ranged}, {{"bytes=700-", ""}}, {},
         true, ""},
        {"kept, but the server's copy changed", body.substr(0, 700), "\"v0\"\n" + digest + "\n", {ranged},
         {{"bytes=700-", "\"v0\""}}, {}, true, ""},
        {"kept for another version of the file", body.substr(0, 700), "\"v1\"\n" + Md5Of("old") + "\n", {ranged},
         {{"", ""}}, {}, true, ""},
        {"kept without its tag", body.substr(0, 700), "", {ranged}, {{"", ""}}, {}, true, ""},
        {"a tag left without its copy", "", "\"v1\"\n" + digest + "\n", {ranged}, {{"", ""}}, {}, true, ""},
        {"the rest starts elsewhere", body.substr(0, 700), "\"v1\"\n" + digest + "\n",
         {TAnswer(ranged).WithRanges(5)}, {{"bytes=700-", "\"v1\""}, {"", ""}}, {}, true,
         "下载文件[a.dll]无法续传,重新下载"},
        {"kept whole already: 416", body, "\"v1\"\n" + digest + "\n", {ranged},
         {{"bytes=" + std::to_string(body.size()) + "-", "\"v1\""}, {"", ""}}, {}, true, "下载文件[a.dll]无法续传"},
        {"kept bytes that are wrong", std::string(700, 'x'), "\"v1\"\n" + digest + "\n", {ranged},
         {{"bytes=700-", "\"v1\""}}, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteProgramFile("Update\\a.dll", "older");
        // The relative path of this file's partial copy; its tag sits next to it with ".tag"
        // appended.
        const std::string part = TPartialDownload::PartName(TWorkDirs(ProgramDir), "a.dll").substr(ProgramDir.size());
        if (!c.kept.empty()) {
            WriteProgramFile(part, c.kept);
        }
        if (!c.tag.empty()) {
            WriteProgramFile(part + ".tag", c.tag);
        }
        Server->Set("a.dll", c.answers);
        Server->ClearRequests();
        TRecordingWindow wizard;
        // The wizard is set so progress can be checked on resumed transfers too.
        MainNotifyWnd = wizard.Handle();
        TUpdate worker(Server->Url());
        std::vector<unsigned> pauses;
        worker.FPause = [&](unsigned AMs) { pauses.push_back(AMs); };

        // The record's digest decides the outcome, kept bytes included.
        EXPECT_EQ(worker.DownloadFile(Record("a.dll", digest), false), c.result) << worker.FLastError;

        std::vector<Request> requests;
        for (const std::string& head : Server->Heads()) {
            // Records the resume headers of each request in order, for comparison with the row.
            requests.push_back({TTestHttpServer::Header(head, "Range"), TTestHttpServer::Header(head, "If-Range")});
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(ReadProgramFile("Update\\a.dll"), c.result ? body : "older");
        // Whole and staged, or wrong and dropped: nothing is left to resume.
        EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
        const std::string log = LogText(*worker.FLog);
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
        }
        if (!c.result) {
            // The only failing row fails on content, the kept wrong bytes counted in the
            // whole-file digest.
            EXPECT_NE(worker.FLastError.find("文件校验失败"), std::string::npos) << worker.FLastError;
        }
        // The wizard's step shows the whole file: begins with its size, ends
        // at it, once.
        const std::vector<TRecorded> progress = ProgressOf(wizard);
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.front(), (TRecorded{WM_PROC_PROGRESS, body.size(), UM_PROGRESS_BEGIN, ""}));
        EXPECT_EQ(progress[progress.size() - 2], (TRecorded{WM_PROC_PROGRESS, body.size(), UM_PROGRESS_WORK, ""}));
        EXPECT_EQ(progress.back(), (TRecorded{WM_PROC_PROGRESS, 0, UM_PROGRESS_END, ""}));
        // Clears the global so no later case reaches the wizard window, which goes away at the end
        // of this iteration.
        MainNotifyWnd = 0;
    }
}

// A run that fails on a file leaves its copy and tag; the next run's
// request asks for the rest and the file arrives byte for byte.
// A tag costs a file of its own: a copy gets one once it holds enough to be
// worth resuming, or when a failed copy is kept, never while a small file
// comes and goes, and never for what has no digest to check the splice.
TEST_F(WorkerTest, APartialCopyIsTaggedOnceItIsWorthResumingOrWhenKept)
{
    // The byte count at which a copy is tagged while it is still coming.
    const std::int64_t big = TPartialDownload::kTagAfterBytes;
    const struct {
        const char* name;
        TDigestKind kind;
        std::int64_t bytes;
        bool taggedWhileComing;  // right after the bytes were written
        bool taggedWhenKept;
    } cases[] = {
        {"a small copy", TDigestKind::Md5, 1000, false, true},
        {"a copy worth resuming", TDigestKind::Md5, big, true, true},
        {"a copy worth resuming, SHA-256", TDigestKind::Sha256, big + 1, true, true},
        {"nothing to check", TDigestKind::None, big, false, false},
        {"nothing came", TDigestKind::Md5, 0, false, false},
    };
    const TWorkDirs dirs(ProgramDir);
    const std::string tag = TPartialDownload::PartName(dirs, "a.bin") + ".tag";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        const std::string body(static_cast<std::size_t>(c.bytes), 'b');
        // The expected digest in the form the kind uses, hex of SHA-256 or MD5.
        const std::string expected = c.kind == TDigestKind::Sha256 ? platform::HexOf(platform::Sha256Of(body)) : Md5Of(body);
        {
            // This object goes out of scope before the next run's object opens the same copy.
            TPartialDownload part(dirs, "a.bin", c.kind, expected);
            part.Open();
            TIdHTTPResponse whole;
            whole.Validator = "\"v1\"";
            // RequestFrom(0) prepares a whole-file request; Begin with status 200 then accepts the
            // whole response.
            part.RequestFrom(0);
            part.Begin(200, whole);
            part.Write(body.data(), body.size());
            // The tag's presence right after writing shows whether the copy was already worth
            // resuming.
            EXPECT_EQ(platform::FileExists(tag), c.taggedWhileComing);
            // Keep gives the copy a tag if it did not have one yet.
            part.Keep();
            EXPECT_EQ(platform::FileExists(tag), c.taggedWhenKept);
        }
        // The next run takes what the tag vouches for.
        TPartialDownload next(dirs, "a.bin", c.kind, expected);
        next.Open();
        // A tagged copy is resumed from its full length; an untagged one starts from 0.
        EXPECT_EQ(next.ResumeFrom(), c.taggedWhenKept ? c.bytes : 0);
        // Finished and moved: neither copy nor tag stays.
        TIdHTTPResponse other;
        // Another validator with status 200 is a whole file that starts the copy over, whatever
        // was kept.
        other.Validator = "\"v2\"";
        next.Begin(200, other);
        next.Write(body.data(), body.size());
        std::string got;
        // Finish checks the digest and fills `got` with text that is printed if it fails.
        EXPECT_TRUE(next.Finish(got)) << got;
        // Promote moves the finished copy to its final place; neither copy nor tag remains in
        // Temp\.
        next.Promote(ProgramDir + "a.bin");
        EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
    }
}

// The partial copy itself decides what a response does to it: the rest of
// the kept bytes is appended, the whole file starts it over, any other part
// is refused and empties it.
TEST_F(WorkerTest, APartialCopyTakesOnlyTheResponseThatFitsItsRequest)
{
    using TState = TPartialDownload::TState;
    const std::string body = "0123456789";
    const struct {
        const char* name;
        bool kept;  // the first 4 bytes kept by an earlier run
        int status;
        std::int64_t rangeStart;
        TState state;  // after the response; Fresh: refused
        std::int64_t resumeFrom;
    } cases[] = {
        {"a whole file for a fresh copy", false, 200, 0, TState::Whole, 0},
        {"a part from byte 0 for a fresh copy", false, 206, 0, TState::Whole, 0},
        {"a part from elsewhere for a fresh copy", false, 206, 4, TState::Fresh, 0},
        {"the rest of the kept bytes", true, 206, 4, TState::Appending, 4},
        {"the whole file instead of the rest", true, 200, 0, TState::Whole, 0},
        {"a part from elsewhere for the kept bytes", true, 206, 2, TState::Fresh, 0},
        {"another success for the kept bytes", true, 203, 0, TState::Fresh, 0},
    };
    const TWorkDirs dirs(ProgramDir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        const std::string digest = Md5Of(body);
        if (c.kept) {
            // Plants 4 kept bytes and a tag whose validator and digest match this copy.
            WriteProgramFile("Temp\\" + platform::ExtractFileName(TPartialDownload::PartName(dirs, "a.bin")),
                             body.substr(0, 4));
            WriteProgramFile("Temp\\" + platform::ExtractFileName(TPartialDownload::PartName(dirs, "a.bin")) + ".tag",
                             "\"v1\"\n" + digest + "\n");
        }
        TPartialDownload part(dirs, "a.bin", TDigestKind::Md5, digest);
        part.Open();
        // RequestFrom(-1) returns the byte to ask from: the kept length 4, or 0 with nothing kept.
        ASSERT_EQ(part.RequestFrom(-1), c.kept ? 4 : 0);
        TIdHTTPResponse response;
        response.RangeStart = c.rangeStart;
        response.Validator = "\"v1\"";
        // ERangeRefused is how Begin refuses; it leaves the copy Fresh and empty.
        bool refused = false;
        std::int64_t resumedAt = -1;
        // OnResume fires only when the response is appended to kept bytes.
        part.OnResume = [&](std::int64_t AFrom) { resumedAt = AFrom; };
        try {
            part.Begin(c.status, response);
        } catch (const ERangeRefused&) {
            refused = true;
        }
        EXPECT_EQ(refused, c.state == TState::Fresh);
        EXPECT_EQ(part.State(), c.state);
        EXPECT_EQ(resumedAt, c.state == TState::Appending ? 4 : -1);
        // The copy's size right after Begin: the kept 4 bytes when appending, otherwise 0.
        EXPECT_EQ(part.Size(), c.resumeFrom);
        if (refused) {
            continue;
        }
        // Writes the part of the body the response would carry, so that Finish sees exactly the
        // ten bytes.
        const std::string rest = body.substr(static_cast<std::size_t>(c.resumeFrom));
        part.Write(rest.data(), rest.size());
        std::string got;
        EXPECT_TRUE(part.Finish(got)) << got;
    }
}

// Kept bytes that cannot be read back are no file of the list's digest: the
// copy says so instead of judging what it could read.
TEST_F(WorkerTest, AKeptCopyThatCannotBeReadBackFailsToFinish)
{
#ifdef _WIN32
    // The kept copy is deleted while open for writing, which this platform does not allow.
    GTEST_SKIP() << "Windows keeps a file that is open for writing from being removed";
#endif
    const TWorkDirs dirs(ProgramDir);
    const std::string part = TPartialDownload::PartName(dirs, "a.bin");
    WriteProgramFile("Temp\\" + platform::ExtractFileName(part), "kept");
    WriteProgramFile("Temp\\" + platform::ExtractFileName(part) + ".tag", "\"v1\"\n" + Md5Of("kept") + "\n");
    TPartialDownload copy(dirs, "a.bin", TDigestKind::Md5, Md5Of("kept"));
    copy.Open();
    // The tag vouches for the 4 kept bytes, so the copy resumes from there.
    ASSERT_EQ(copy.ResumeFrom(), 4);
    ASSERT_TRUE(platform::DeleteFileAt(part));
    std::string got;
    // Finish reports the unreadable kept bytes as an OS error instead of checking a digest over
    // what it could read.
    EXPECT_THROW(copy.Finish(got), platform::OsError);
}

// Opening a copy leaves no tag that cannot serve it (one of another run's
// copy of a file without a digest, one whose copy has gone), and makes the
// directory Temp\ again when it has gone; what stands in its way is an error
// that says so.
TEST_F(WorkerTest, OpeningACopyDropsATagThatCannotServeItAndMakesTempAgain)
{
    const TWorkDirs dirs(ProgramDir);
    const std::string part = platform::ExtractFileName(TPartialDownload::PartName(dirs, "a.bin"));
    const struct {
        const char* name;
        TDigestKind kind;
        bool tag;   // a tag for the digest below, without the copy
        bool temp;  // Temp\ there beforehand
    } cases[] = {
        {"nothing to check, a tag of another run", TDigestKind::None, true, true},
        {"a tag without its copy", TDigestKind::Md5, true, true},
        {"no tag", TDigestKind::Md5, false, true},
        {"Temp\\ gone", TDigestKind::Md5, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        if (c.temp) {
            std::filesystem::create_directories(ProgramPath("Temp"));
        }
        if (c.tag) {
            WriteProgramFile("Temp\\" + part + ".tag", "\"v1\"\n" + Md5Of("x") + "\n");
        }
        // A copy without a digest is given an empty expected value.
        TPartialDownload copy(dirs, "a.bin", c.kind, c.kind == TDigestKind::None ? "" : Md5Of("x"));
        copy.Open();
        EXPECT_EQ(copy.ResumeFrom(), 0);
        // Open creates the copy file itself and drops any tag it cannot use.
        EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{part});
    }
    Clean();
    // A file named Temp blocks the directory, so Open must fail and name the path it could not
    // create.
    WriteProgramFile("Temp", "a file where Temp\\ goes");
    TPartialDownload blocked(dirs, "a.bin", TDigestKind::Md5, Md5Of("x"));
    try {
        blocked.Open();
        ADD_FAILURE() << "opened below a file";
    } catch (const platform::OsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot create " + ProgramDir + "Temp\\", 0), 0u) << e.what();
    }
}

// A tag whose validator cannot be sent back (edited, damaged) would fail
// every resume of the file: the copy is started over instead.
TEST_F(WorkerTest, ACopyWithADamagedTagIsStartedOver)
{
    using TAnswer = TTestHttpServer::TAnswer;
    const std::string body(5000, 'd');
    // The server answers with ETag "v7" and honours Range.
    Server->Set("big.bin", TAnswer{body}.WithETag("\"v7\"").WithRanges());
    const TWorkDirs dirs(ProgramDir);
    const std::string part = TPartialDownload::PartName(dirs, "big.bin").substr(ProgramDir.size());
    WriteProgramFile(part, body.substr(0, 1000));
    // The validator line ends in a carriage return, so the tag's validator is not the plain "v7".
    WriteProgramFile(part + ".tag", "\"v7\"\r\n" + Md5Of(body) + "\n");
    TUpdate worker(Server->Url());
    worker.FPause = [](unsigned) {};
    // A single whole-file request delivers the file; the 1000 kept bytes are discarded.
    EXPECT_TRUE(worker.DownloadFile(Record("big.bin", Md5Of(body)), false));
    EXPECT_EQ(ReadProgramFile("Update\\big.bin"), body);
    EXPECT_EQ(Server->Requests(), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
}

TEST_F(WorkerTest, AFileThatFailedIsResumedByTheNextRun)
{
    using TAnswer = TTestHttpServer::TAnswer;
    // Large enough that the 20000 bytes received before the cut exceed the tagging bound.
    const std::string body(50000, 'r');
    const TAnswer ranged = TAnswer{body}.WithETag("\"v7\"").WithRanges();
    // Cut, then a gateway that keeps failing: the retries give up.
    Server->Set("big.bin", std::vector<TAnswer>{TAnswer(ranged).WithCut(20000), {"", 503}});
    {
        TUpdate worker(Server->Url());
        worker.FPause = [](unsigned) {};
        // The pause hook is a no-op, so the exhausted retries return at once.
        EXPECT_FALSE(worker.DownloadFile(Record("big.bin", Md5Of(body)), false));
    }
    EXPECT_FALSE(ProgramFileExists("Update\\big.bin"));
    const std::string part = TPartialDownload::PartName(TWorkDirs(ProgramDir), "big.bin").substr(ProgramDir.size());
    // The failed run keeps both the copy and its tag.
    EXPECT_EQ(PartialFiles(ProgramDir).size(), 2u);
    EXPECT_EQ(ReadProgramFile(part), body.substr(0, 20000));
    // The tag holds the server's validator and the list's digest, each ending with a line feed.
    EXPECT_EQ(ReadProgramFile(part + ".tag"), "\"v7\"\n" + Md5Of(body) + "\n");

    // The next run finds the full file served with ranges.
    Server->Set("big.bin", ranged);
    Server->ClearRequests();
    TUpdate worker(Server->Url());
    EXPECT_TRUE(worker.DownloadFile(Record("big.bin", Md5Of(body)), false));
    ASSERT_EQ(Server->Heads().size(), 1u);
    // The new worker resumes from the kept copy's 20000 bytes without any configuration of its
    // own.
    EXPECT_EQ(TTestHttpServer::Header(Server->Heads()[0], "Range"), "bytes=20000-");
    EXPECT_EQ(ReadProgramFile("Update\\big.bin"), body);
    EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
}

TEST_F(WorkerTest, StagingPathsAreCreatedBelowUpdate)
{
    // GetLocalFileName maps a list path below Update\.
    TUpdate worker(Server->Url());
    const std::string name = worker.GetLocalFileName("a\\b\\c.dll");
    EXPECT_EQ(name, ProgramDir + "Update\\a\\b\\c.dll");
    // The directories are created, but the file itself is not.
    EXPECT_TRUE(platform::DirectoryExists(ProgramDir + "Update\\a\\b\\"));
    EXPECT_FALSE(platform::FileExists(name));
}

TEST_F(WorkerTest, ConstructionNeedsAUrl)
{
    try {
        // An empty URL is refused in the constructor with a fixed message.
        TUpdate worker("");
        FAIL() << "constructed without a URL";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "请通过Create(const ADownUrl : string)创建实例...");
    }
}

// A worker whose queue run is counted, and may start itself again.
class TCountingUpdate : public TUpdate {
public:
    using TUpdate::TUpdate;
    // Counts each queue run and calls OnRun before the real run, so a test can call StartDownload
    // from inside a run.
    void DoDownload() override
    {
        ++Runs;
        if (OnRun) {
            OnRun(Runs);
        }
        TUpdate::DoDownload();
    }
    // Runs is read on the main thread by the pump's condition and by the assertions.
    int Runs = 0;
    std::function<void(int)> OnRun;
};

TEST_F(WorkerTest, TheQueueRunsOnTheMainThreadOncePerWake)
{
    // Two files, so each run sends two requests and two UM_FILE_DONE messages.
    Server->Set("a.dll", "A");
    Server->Set("sub/b.dll", "B");
    TRecordingWindow manager;
    TCountingUpdate worker(Server->Url());
    worker.FManagerWnd = manager.Handle();
    const std::vector<TFileRcd> records{Record("a.dll"), Record("sub\\b.dll")};
    const TUpdateFiles queue = Chosen(records);
    // FDownList points at the queue; the queue must outlive the run.
    worker.FDownList = &queue;
    // Checks that every run executes on the main thread.
    worker.OnRun = [&](int ARun) {
        EXPECT_TRUE(platform::IsMainThread());
        if (ARun == 1) {
            // Two calls during a run: one more run after it.
            worker.StartDownload();
            worker.StartDownload();
        }
    };
    worker.StartDownload();
    // Two runs of two files give 2 × (2 + 1) = 6 manager messages; the pump stops when both
    // conditions hold, or after 60000.
    ASSERT_TRUE(platform::PumpMessagesUntil([&] { return worker.Runs >= 2 && manager.Messages.size() >= 6; }, 60000));

    EXPECT_EQ(Server->Requests(), (std::vector<std::string>{"a.dll", "sub/b.dll", "a.dll", "sub/b.dll"}));
    const TRecorded fileDone{WM_UPDATE_NOTIFY, 0, UM_FILE_DONE, ""};
    const TRecorded allDone{WM_UPDATE_NOTIFY, 0, UM_ALL_DONE, ""};
    // Each run reports its two files, then UM_ALL_DONE.
    EXPECT_EQ(manager.Messages, (std::vector<TRecorded>{fileDone, fileDone, allDone, fileDone, fileDone, allDone}));
    EXPECT_EQ(ReadProgramFile("Update\\sub\\b.dll"), "B");
    // The trace of the queue's file count, 2 here.
    EXPECT_TRUE(HasTrace("2"));
    const std::string log = LogText(*worker.FLog);
    EXPECT_NE(log.find("升级文件下载完成!"), std::string::npos);
}

TEST_F(WorkerTest, AnEmptyQueueStillReportsAllDone)
{
    TRecordingWindow manager;
    TUpdate worker(Server->Url());
    worker.FManagerWnd = manager.Handle();
    // An empty queue is run directly and still ends with UM_ALL_DONE.
    worker.DoDownload();
    // The queue's file count, 0, is traced.
    EXPECT_TRUE(HasTrace("0"));
    EXPECT_EQ(manager.Messages, (std::vector<TRecorded>{{WM_UPDATE_NOTIFY, 0, UM_ALL_DONE, ""}}));
    EXPECT_NE(LogText(*worker.FLog).find("升级文件下载完成!"), std::string::npos);
}

// The wizard's pump serves the thread while the queue runs, the local
// update inside UM_ALL_DONE included, and only then; without one the run
// blocks as it always did.
TEST_F(WorkerTest, TheQueueRunsWithItsPumpInstalled)
{
    Server->Set("a.bin", "aaaa");
    // The same run is made without and then with a pump, so the difference comes only from FPump.
    for (const bool withPump : {false, true}) {
        SCOPED_TRACE(withPump);
        TRecordingWindow manager;
        std::vector<bool> pumpable;
        manager.OnMessage = [&](unsigned, platform::WParam, platform::LParam) {
            // Records whether a pump could run while each manager message is handled.
            pumpable.push_back(platform::CanPump());
        };
        TUpdate worker(Server->Url());
        worker.FManagerWnd = manager.Handle();
        const std::vector<TFileRcd> records{Record("a.bin")};
        const TUpdateFiles queue = Chosen(records);
        worker.FDownList = &queue;
        if (withPump) {
            // Any installed FPump counts; a no-op is enough.
            worker.FPump = [] {};
        }
        worker.DoDownload();
        // UM_FILE_DONE, then UM_ALL_DONE.
        EXPECT_EQ(pumpable, std::vector<bool>(2, withPump));
        // After the run the pump is removed again.
        EXPECT_FALSE(platform::CanPump());
    }
}

TEST_F(WorkerTest, AWorkerFreedBeforeItsRunRunsNothing)
{
    // Both a worker never woken and one woken but not yet served are freed before any message is
    // processed.
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "woken, not yet served" : "idle");
        int runs = 0;
        {
            TCountingUpdate worker(Server->Url());
            worker.OnRun = [&](int) { ++runs; };
            if (started) {
                worker.StartDownload();
            }
        }
        // The run counter is outside the worker, so it can be checked after the worker is gone.
        EXPECT_EQ(runs, 0);
    }
    EXPECT_TRUE(Server->Requests().empty());
}

// The queue run on the worker's thread: every error leaves the message loop
// that ran the queue and ends the run at its boundary with its box; none is
// lost in the thread.
TEST_F(WorkerTest, AnErrorOutOfTheQueueRunEndsTheRunWithItsBox)
{
    struct Case {
        const char* name;
        // Each row fails one of two ways: the staged file cannot be written, or the apply step
        // fails.
        bool applyFails;      // else the staged file cannot be written
        std::string caption;  // of the box
        std::string text;     // its start
    };
    const Case cases[] = {
        {"a staged file that cannot be written", false, "错误", "下载文件[taken.dll]失败,升级被中断!原因:"},
        {"the apply step fails", true, ApplicationTitle, "disk gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Boxes.clear();
        Server->Set("ok.dll", "ok");
        Server->Set("taken.dll", "t");
        if (!c.applyFails) {
            // A directory in the staged place makes taken.dll fail after its download.
            std::filesystem::create_directories(ProgramPath("Update\\taken.dll"));
        }
        int applied = 0;
        TRecordingWindow manager;
        // A manager that throws on UM_ALL_DONE stands for a failing apply step; it counts how
        // often it was reached.
        manager.OnMessage = [&](unsigned m, platform::WParam, platform::LParam l) {
            if (m == WM_UPDATE_NOTIFY && l == UM_ALL_DONE) {
                ++applied;
                throw std::runtime_error("disk gone");
            }
        };
        TCountingUpdate worker(Server->Url());
        worker.FManagerWnd = manager.Handle();
        const std::vector<TFileRcd> records{Record("ok.dll"), Record("taken.dll")};
        const TUpdateFiles queue = Chosen(records);
        worker.FDownList = &queue;
        worker.StartDownload();
        // Pumps until the run ends the process with kEnd.
        EXPECT_EQ(ExitCodeOf([] { platform::PumpMessagesUntil([] { return false; }, 60000); }), kEnd);

        ASSERT_EQ(Boxes.size(), 1u);
        // A download failure's box is captioned "错误"; an apply failure's box carries the
        // application title.
        EXPECT_EQ(Boxes[0].caption, c.caption);
        EXPECT_EQ(Boxes[0].text.rfind(c.text, 0), 0u) << Boxes[0].text;
        // When a download fails, UM_ALL_DONE is never sent, so the apply step is not reached.
        EXPECT_EQ(applied, c.applyFails ? 1 : 0);
        if (!c.applyFails) {
            EXPECT_TRUE(HasTrace(Boxes[0].text));
            EXPECT_NE(LogText(*worker.FLog).find(Boxes[0].text), std::string::npos);
        }
        // Later wakes run nothing.
        worker.StartDownload();
        platform::ProcessMessages();
        EXPECT_EQ(worker.Runs, 1);
    }
}

// ---------------------------------------------------------------------------
// The manager

using ManagerTest = EngineFixture;

// One row of the choice table. `installed` lists files below the program itself; `kind` is the
// update kind that ListText writes.
struct CheckCase {
    const char* name;
    std::string list;
    std::vector<std::pair<std::string, std::string>> staged;  // relative path, content
    std::vector<std::string> files;                           // FUpdateFiles
    std::vector<std::string> requests;                        // after the list
    std::uint8_t kind;
    std::vector<std::pair<std::string, std::string>> installed = {};  // below the program
};

TEST_F(ManagerTest, ChoosesTheFilesWhoseStagedCopyIsMissingOrDiffers)
{
    const std::string notes = "notes of 2.0";
    const CheckCase cases[] = {
        {"no entries", ListText(0, {}), {}, {}, {}, 0},
        {"no INI text at all", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), {}, {}, {}, 0},
        {"every staged copy matches, digest in lower case",
         ListText(0, {EntryWithDigest("Main.exe", platform::LowerAscii(Md5Of("m2"))), Entry("sub\\r.dll", "r2")}),
         {{"Main.exe", "m2"}, {"sub\\r.dll", "r2"}},
         {},
         {},
         0,
         {{"Main.exe", "m2"}, {"sub\\r.dll", "r2"}}},
        {"missing, changed, unchanged, in list order",
         ListText(2, {Entry("new.dll", "n"), Entry("Main.exe", "m2"), Entry("same.dll", "s"), Entry("sub\\r.dll", "r2")}),
         {{"Main.exe", "m1"}, {"same.dll", "s"}, {"sub\\r.dll", "r1"}},
         {"new.dll", "Main.exe", "sub\\r.dll"},
         {"Note.txt"},
         2,
         {{"same.dll", "s"}}},
        {"staged copy matches: a missing installed file is chosen again, one changed by hand is not",
         ListText(0, {Entry("gone.dll", "g"), Entry("old.dll", "o2"), Entry("ok.dll", "k")}),
         {{"gone.dll", "g"}, {"old.dll", "o2"}, {"ok.dll", "k"}},
         {"gone.dll"},
         {"Note.txt"},
         0,
         {{"old.dll", "o1"}, {"ok.dll", "k"}}},
        {"changed notes alone are no update", ListText(0, {Entry("Note.txt", notes)}), {{"Note.txt", "old notes"}}, {}, {}, 0},
        {"missing notes are, in any case", ListText(0, {Entry("sub\\NOTE.TXT", notes)}), {}, {"sub\\NOTE.TXT"}, {"Note.txt"}, 0},
        {"invalid entries are skipped",
         ListText(0, {"a\x01" "b", Entry("..\\evil.dll", "e"), Entry("ok.dll", "o")}),
         {},
         {"ok.dll"},
         {"Note.txt"},
         0},
        {"empty path and a path listed twice",
         ListText(0, {"x\x01\x01" "1\x01" "1\x01" + Md5Of(""), Entry("d.dll", "d"), Entry("d.dll", "d")}),
         {},
         {"", "d.dll", "d.dll"},
         {"Note.txt"},
         0},
        {"an entry whose digest is of another form cannot be checked: never chosen",
         ListText(0, {EntryWithDigest("f.dll", "ABC"), Entry("ok.dll", "o")}), {{"f.dll", "f"}}, {"ok.dll"},
         {"Note.txt"}, 0},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        // Update.ini points DownUrl at the test server, so the manager fetches from it.
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + Server->Url() + "\r\n");
        for (const auto& [path, content] : c.staged) {
            WriteProgramFile("Update\\" + path, content);
        }
        for (const auto& [path, content] : c.installed) {
            WriteProgramFile(path, content);
        }
        // CheckForUpdates("M1") fetches the list as M1.dat.
        Server->Set("M1.dat", c.list);
        Server->Set("Note.txt", notes);
        Server->ClearRequests();
        Traces.clear();

        TUpdateManager manager("Update.ini");
        const bool result = manager.CheckForUpdates("M1");

        // The result is true exactly when something was chosen.
        EXPECT_EQ(result, !c.files.empty());
        EXPECT_EQ(manager.FUpdateFiles.Paths(), c.files);
        // The worker's queue is the manager's choice itself.
        EXPECT_EQ(manager.FUpdate->FDownList, result ? &manager.FUpdateFiles : nullptr);
        // Each chosen entry must be one of the parsed records themselves, compared by address.
        for (std::size_t i = 0; i < manager.FUpdateFiles.size(); ++i) {
            bool ofTheList = false;
            for (std::size_t k = 0; k < manager.FFileRcds.Count(); ++k) {
                ofTheList = ofTheList || &manager.FUpdateFiles.Entry(i) == manager.FFileRcds[k];
            }
            EXPECT_TRUE(ofTheList) << i;
        }
        EXPECT_EQ(manager.FUpdateKind, c.kind);
        EXPECT_EQ(manager.FErrorMsg, result ? "" : "没有需要升级的文件!");
        // The list is always fetched first; the notes follow only when the row expects them.
        std::vector<std::string> requests{"M1.dat"};
        requests.insert(requests.end(), c.requests.begin(), c.requests.end());
        EXPECT_EQ(Server->Requests(), requests);
        EXPECT_TRUE(HasTrace("准备下载升级列表文件[M1.dat]"));
        // The summary trace gives the number of chosen files, or the nothing-to-update line.
        EXPECT_TRUE(HasTrace(result ? "共有" + std::to_string(c.files.size()) + "文件需要升级,等待升级!"
                                    : "没有需要升级的文件!"));
        EXPECT_TRUE(Boxes.empty());
        if (result) {
            // When anything was chosen, the notes are staged under Update\.
            EXPECT_EQ(ReadProgramFile("Update\\Note.txt"), notes);
        }
    }
}

TEST_F(ManagerTest, InvalidEntriesAreTracedAndLogged)
{
    Server->Set("M1.dat", ListText(0, {"a\x01" "b\x01" "c\x01" "d\x01", Entry("C:\\x.dll", "x"),
                                       Entry("Temp\\x.dll", "x"), Entry("sub\\CON.txt", "x"),
                                       EntryWithDigest("f.dll", "ABC"),
                                       "n\x01" "n.dll\x01" "1\x01" "1\x01" + Md5Of("n") + "\x01\x01" "12 KB"}));
    TUpdateManager manager("Update.ini");
    EXPECT_TRUE(manager.CheckForUpdates("M1"));
    // Without a key a byte count that cannot be read counts as none.
    ASSERT_EQ(manager.FFileRcds.Count(), 1u);
    // Every invalid entry is dropped, leaving n.dll alone.
    EXPECT_EQ(manager.FFileRcds[0]->Path, "n.dll");
    EXPECT_EQ(manager.FFileRcds[0]->Bytes, -1);
    // The first entry's parse failure, worded with the list's index error.
    const std::string first = "升级文件非法,文件解析失败,原因:List index out of bounds (4)";
    EXPECT_TRUE(HasTrace(first));
    const std::string log = LogText(*manager.FUpdate->FLog);
    EXPECT_NE(log.find(first), std::string::npos);
    // Each invalid entry gets its own logged and traced reason, starting with the same fixed
    // prefix.
    for (const char* reason : {"文件路径[C:\\x.dll]非法,必须是程序目录下的相对路径",
                               "文件路径[Temp\\x.dll]位于升级程序自用的Temp目录",
                               "文件路径[sub\\CON.txt]含有不能作为文件名的名称(设备名、保留字符或末尾的点和空格)",
                               "文件[f.dll]的MD5校验值[ABC]无效,必须是32位十六进制数字"}) {
        const std::string line = std::string("升级文件非法,文件解析失败,原因:") + reason;
        EXPECT_NE(log.find(line), std::string::npos) << line;
        EXPECT_TRUE(HasTrace(line)) << line;
    }
}

// Partial copies are kept only for the files the run is to download: not
// for one no longer chosen, nor for one chosen whose staged copy is already
// whole (c.dll: its installed file is gone; it is copied, not fetched).
TEST_F(ManagerTest, PartialCopiesOfFilesNoLongerChosenAreRemoved)
{
    // a.dll has no staged copy, so it is fetched. b.dll matches both staged and installed, so it
    // is not chosen. c.dll matches its staged copy but has no installed file, so it is chosen and
    // copied without being fetched.
    Server->Set("M1.dat", ListText(0, {Entry("a.dll", "a2"), Entry("b.dll", "b"), Entry("c.dll", "c")}));
    Server->Set("Note.txt", "notes");
    WriteProgramFile("Update\\b.dll", "b");
    WriteProgramFile("b.dll", "b");
    WriteProgramFile("Update\\c.dll", "c");
    const TWorkDirs dirs(ProgramDir);
    const auto part = [&](const std::string& AFile) {
        return TPartialDownload::PartName(dirs, AFile).substr(ProgramDir.size());
    };
    // Plants a partial copy and tag for each listed file and for gone.dll, which the list no
    // longer names.
    for (const char* file : {"a.dll", "b.dll", "c.dll", "gone.dll"}) {
        WriteProgramFile(part(file), "a");
        WriteProgramFile(part(file) + ".tag", "\"v\"\n" + Md5Of(file) + "\n");
    }
    WriteProgramFile("Temp\\mine.txt", "not a partial copy");
    TUpdateManager manager("Update.ini");

    EXPECT_TRUE(manager.CheckForUpdates("M1"));

    const std::string a = platform::ExtractFileName(TPartialDownload::PartName(dirs, "a.dll"));
    // Only a.dll's copy and tag survive; the other partial files are removed.
    EXPECT_EQ(PartialFiles(ProgramDir), (std::vector<std::string>{a, a + ".tag"}));
    EXPECT_TRUE(ProgramFileExists("Temp\\mine.txt"));
}

// Notes that could not be fetched leave no earlier release's notes to be
// shown as this one's; the staged copy stays, empty, so that a list naming
// the notes does not choose them again.
TEST_F(ManagerTest, NotesThatCannotBeFetchedLeaveTheStagedNotesEmpty)
{
    const struct {
        const char* name;
        bool staged;  // the last release's notes
        TTestHttpServer::TAnswer notes;
    } cases[] = {
        {"not found", true, {"Not Found", 404}},
        {"cut short", true, TTestHttpServer::TAnswer{"new notes"}.WithCut(3)},
        {"not found, none staged", false, {"Not Found", 404}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + Server->Url() + "\r\n");
        Server->Set("M1.dat", ListText(0, {Entry("a.dll", "a2")}));
        // Four identical answers cover the first attempt and every retry of the notes.
        Server->Set("Note.txt", std::vector<TTestHttpServer::TAnswer>(4, c.notes));
        if (c.staged) {
            WriteProgramFile("Update\\Note.txt", "old notes");
        }
        TUpdateManager manager("Update.ini");
        // The cut row would retry; a no-op pause keeps it fast.
        manager.FUpdate->FPause = [](unsigned) {};
        // Failed notes do not stop the update: a.dll is still chosen.
        EXPECT_TRUE(manager.CheckForUpdates("M1"));
        EXPECT_TRUE(ProgramFileExists("Update\\Note.txt"));
        // The staged notes are empty, whether or not an older copy was there.
        EXPECT_EQ(ReadProgramFile("Update\\Note.txt"), "");
    }
}

TEST_F(ManagerTest, AListThatCannotBeFetchedEndsTheRunWithoutABox)
{
    // A port that nobody listens on: taken, then given back.
    int closedPort = 0;
    {
        // The server's destructor releases the port, so this URL's connections are expected to be
        // refused.
        TTestHttpServer gone;
        closedPort = gone.Port();
    }
    const struct {
        const char* name;
        std::string url;
        std::vector<unsigned> pauses;  // before each attempt after the first
    } cases[] = {
        {"404", Server->Url(), {}},
        {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", {1000, 2000, 4000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kept = ListText(0, {Entry("a.dll", "a")});
        // A staged list from an earlier run, which a failed fetch must leave untouched.
        WriteProgramFile("Update\\NOLIST.dat", kept);
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + c.url + "\r\n");
        TUpdateManager manager("Update.ini");
        std::vector<unsigned> pauses;
        manager.FUpdate->FPause = [&](unsigned AMs) { pauses.push_back(AMs); };
        // A list that cannot be fetched ends the process with kEnd.
        EXPECT_EQ(ExitCodeOf([&] { manager.CheckForUpdates("NOLIST"); }), kEnd);
        // Although the run ends, no box is shown; the failure reaches the log only.
        EXPECT_TRUE(Boxes.empty());
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_NE(LogText(*manager.FUpdate->FLog).find("下载文件[NOLIST.dat]失败,升级被中断!原因:"), std::string::npos);
        // The list staged before stays whole.
        EXPECT_EQ(ReadProgramFile("Update\\NOLIST.dat"), kept);
    }
}

TEST_F(ManagerTest, ASilentUpdateDownloadsAndAppliesAtOnce)
{
    // ListText's kind 1 makes the update silent: downloaded and applied within CheckForUpdates.
    Server->Set("M1.dat", ListText(1, {Entry("Main.exe", "m2"), Entry("sub\\r.dll", "r2")}));
    Server->Set("Main.exe", "m2");
    Server->Set("sub/r.dll", "r2");
    Server->Set("Note.txt", "notes");
    TRecordingWindow wizard;
    MainNotifyWnd = wizard.Handle();
    TUpdateManager manager("Update.ini");
    std::vector<std::string> stagedWhenApplied;
    // Records the staged files at the moment the apply step runs, to show the downloads finished
    // first.
    manager.FOnUpdateLocal = [&] {
        stagedWhenApplied = {ReadProgramFile("Update\\Main.exe"), ReadProgramFile("Update\\sub\\r.dll")};
    };

    // A silent update returns false: nothing is left waiting for the wizard.
    EXPECT_FALSE(manager.CheckForUpdates("M1"));

    EXPECT_EQ(manager.FErrorMsg, "");
    EXPECT_EQ(stagedWhenApplied, (std::vector<std::string>{"m2", "r2"}));
    // The list comes first, then the notes, then the files in list order.
    EXPECT_EQ(Server->Requests(), (std::vector<std::string>{"M1.dat", "Note.txt", "Main.exe", "sub/r.dll"}));
    EXPECT_EQ(PartialFiles(ProgramDir), std::vector<std::string>{});
    ASSERT_FALSE(wizard.Messages.empty());
    // The wizard's last message is the all-done status.
    EXPECT_EQ(wizard.Messages.back(), (TRecorded{WM_PROC_STATUS, 0, UM_ALL_DONE, ""}));
    const std::string log = LogText(*manager.FUpdate->FLog);
    // The three log lines of a silent run: the count, download complete, and local update
    // complete.
    for (const char* line : {"共有2文件需要升级,等待升级!", "升级文件下载完成,准备更新本地文件!", "本地文件更新完成,升级结束!"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(ManagerTest, ASilentUpdateAppliesNothingWhenAFileFails)
{
    const std::string good = "main 2.0, a few bytes more than the cut";
    const struct {
        const char* name;
        TTestHttpServer::TAnswer answer;
        std::string cause;  // start of the reason
    } cases[] = {
        {"cut mid-transfer", {good, 200, 8}, ""},
        {"another content than listed", {"forged"}, "文件校验失败"},
        {"404", {"", 404}, "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Boxes.clear();
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + Server->Url() + "\r\n");
        // a.dll downloads fine, so the failure of Main.exe alone stops the apply step.
        Server->Set("M1.dat", ListText(1, {Entry("a.dll", "a"), Entry("Main.exe", good)}));
        Server->Set("a.dll", "a");
        Server->Set("Main.exe", c.answer);
        TUpdateManager manager("Update.ini");
        // A no-op pause keeps the cut row's retries fast.
        manager.FUpdate->FPause = [](unsigned) {};
        bool applied = false;
        manager.FOnUpdateLocal = [&] { applied = true; };

        // The failed file ends the run with kEnd before anything is applied.
        EXPECT_EQ(ExitCodeOf([&] { manager.CheckForUpdates("M1"); }), kEnd);

        EXPECT_FALSE(applied);
        // The single box starts with the failure prefix and the cause of this row.
        ASSERT_EQ(Boxes.size(), 1u);
        const std::string prefix = "下载文件[Main.exe]失败,升级被中断!原因:" + c.cause;
        EXPECT_EQ(Boxes[0].text.rfind(prefix, 0), 0u) << Boxes[0].text;
    }
}

TEST_F(ManagerTest, AStagedFileThatCannotBeWrittenEndsTheSilentUpdateAsAFailedDownload)
{
    Server->Set("M1.dat", ListText(1, {Entry("a.dll", "a"), Entry("b.dll", "b")}));
    Server->Set("a.dll", "a");
    Server->Set("b.dll", "b");
    // A non-empty directory in b.dll's staged place keeps the file from being written there.
    std::filesystem::create_directories(ProgramPath("Update\\b.dll\\inside"));
    TUpdateManager manager("Update.ini");
    bool applied = false;
    manager.FOnUpdateLocal = [&] { applied = true; };
    // The failure ends the run like any failed download.
    EXPECT_EQ(ExitCodeOf([&] { manager.CheckForUpdates("M1"); }), kEnd);
    EXPECT_FALSE(applied);
    ASSERT_EQ(Boxes.size(), 1u);
    // A failed download's box is captioned "错误", the log and trace holding the same text.
    EXPECT_EQ(Boxes[0].caption, "错误");
    const std::string prefix = "下载文件[b.dll]失败,升级被中断!原因:";
    EXPECT_EQ(Boxes[0].text.rfind(prefix, 0), 0u) << Boxes[0].text;
    EXPECT_TRUE(HasTrace(Boxes[0].text));
    EXPECT_NE(LogText(*manager.FUpdate->FLog).find(Boxes[0].text), std::string::npos);
}

TEST_F(ManagerTest, AFailedApplyStepEndsTheSilentUpdateUnderTheTitle)
{
    Server->Set("M1.dat", ListText(1, {Entry("a.dll", "a")}));
    Server->Set("a.dll", "a");
    TUpdateManager manager("Update.ini");
    // An apply step that throws stands for a local update that failed.
    manager.FOnUpdateLocal = [] { throw std::runtime_error("disk gone"); };
    EXPECT_EQ(ExitCodeOf([&] { manager.CheckForUpdates("M1"); }), kEnd);
    ASSERT_EQ(Boxes.size(), 1u);
    // The box carries the application title and the exception's text as it stands.
    EXPECT_EQ(Boxes[0].caption, ApplicationTitle);
    EXPECT_EQ(Boxes[0].text, "disk gone");
    // The closing line is still logged for an apply step that threw.
    EXPECT_NE(LogText(*manager.FUpdate->FLog).find("本地文件更新完成,升级结束!"), std::string::npos);
}

TEST_F(ManagerTest, AllDoneRunsTheLocalUpdateThenTellsTheWizard)
{
    TRecordingWindow wizard;
    MainNotifyWnd = wizard.Handle();
    TUpdateManager manager("Update.ini");

    // No handler: the wizard is told all the same, without the log lines.
    platform::SendMsg(manager.FWindowHandle, WM_UPDATE_NOTIFY, 0, UM_FILE_DONE);
    EXPECT_TRUE(wizard.Messages.empty());
    platform::SendMsg(manager.FWindowHandle, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
    // Without FOnUpdateLocal the wizard still gets its all-done status.
    EXPECT_EQ(wizard.Messages, (std::vector<TRecorded>{{WM_PROC_STATUS, 0, UM_ALL_DONE, ""}}));
    // Without a handler the local-update log lines are not written.
    EXPECT_EQ(LogText(*manager.FUpdate->FLog).find("本地文件更新完成"), std::string::npos);

    // A handler that fails: the closing line is written, the error reaches
    // the sender, the wizard hears nothing.
    wizard.Messages.clear();
    // A failing handler: the exception passes back through SendMsg to whoever sent UM_ALL_DONE.
    manager.FOnUpdateLocal = [] { throw std::runtime_error("disk gone"); };
    EXPECT_THROW(platform::SendMsg(manager.FWindowHandle, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE), std::runtime_error);
    // After a failed apply the wizard is never told that all is done.
    EXPECT_TRUE(wizard.Messages.empty());
    const std::string log = LogText(*manager.FUpdate->FLog);
    // Both lines bracket the apply step, and the closing one is written even when it threw.
    EXPECT_NE(log.find("升级文件下载完成,准备更新本地文件!"), std::string::npos);
    EXPECT_NE(log.find("本地文件更新完成,升级结束!"), std::string::npos);
}

TEST_F(ManagerTest, PathsOfTheWorkingDirectories)
{
    TUpdateManager manager("Update.ini");
    const std::vector<TFileRcd> records{Record("a.dll"), Record("sub\\b.dll")};
    // Two chosen entries, so indexes 0 and 1 are valid.
    manager.FUpdateFiles = Chosen(records);
    EXPECT_EQ(manager.GetUpdateDir(), ProgramDir + "Update\\");
    EXPECT_EQ(manager.GetBackupDir(), ProgramDir + "Backup\\");
    EXPECT_EQ(manager.GetUpdateFileName(1), ProgramDir + "Update\\sub\\b.dll");
    // An index outside 0 to 1 gives an empty name instead of failing.
    EXPECT_EQ(manager.GetUpdateFileName(-1), "");
    EXPECT_EQ(manager.GetUpdateFileName(2), "");
    const TWorkDirs& dirs = manager.FDirs;
    EXPECT_EQ(dirs.Installed("sub\\b.dll"), ProgramDir + "sub\\b.dll");
    EXPECT_EQ(dirs.Staged("sub\\b.dll"), ProgramDir + "Update\\sub\\b.dll");
    EXPECT_EQ(dirs.Backup("sub\\b.dll"), ProgramDir + "Backup\\sub\\b.dll");
    // All working directories in order: Update, Backup, Logs and Temp.
    EXPECT_EQ(dirs.All(), (std::vector<std::string>{ProgramDir + "Update\\", ProgramDir + "Backup\\",
                                                    ProgramDir + "Logs\\", ProgramDir + "Temp\\"}));
    // The worker stages where the manager looks.
    EXPECT_EQ(manager.FUpdate->FDirs.Staged("x"), dirs.Staged("x"));
}

// ---------------------------------------------------------------------------
// The apply journal

std::string JournalText(const std::vector<TJournalEntry>& AEntries)
{
    // Joins entries with CRLF in JournalLine's form, matching the text that TApplyJournal saves
    // and loads.
    std::string text;
    for (const TJournalEntry& e : AEntries) {
        text += JournalLine(e) + "\r\n";
    }
    return text;
}

// One row of the journal table. An empty `before` writes no journal; an empty `after` expects none
// to remain.
struct JournalCase {
    const char* name;
    std::vector<std::string> list;                               // entries
    std::vector<std::pair<std::string, std::string>> staged;     // relative path, content
    std::vector<std::pair<std::string, std::string>> installed;  // below the program
    std::vector<TJournalEntry> before;                           // none: no journal
    std::vector<std::string> files;                              // chosen
    std::vector<TJournalEntry> after;                            // none: no journal left
    std::vector<std::string> logged = {};
};

TEST_F(ManagerTest, TheJournalDecidesWhichMatchingStagedCopiesAreAppliedAgain)
{
    const std::string a2 = Md5Of("a2"), b2 = Md5Of("b2"), c2 = Md5Of("c2");
    const JournalCase cases[] = {
        {"a listed file changed by hand after its update is left alone",
         {Entry("a.dll", "a2")}, {{"a.dll", "a2"}}, {{"a.dll", "edited"}}, {}, {}, {}},
        {"a run ended between download and copy: what was not applied is chosen again, by the current list",
         {Entry("a.dll", "a2"), Entry("b.dll", "b2"), Entry("c.dll", "c2")},
         {{"a.dll", "a2"}, {"b.dll", "b2"}, {"c.dll", "c2"}},
         {{"a.dll", "a1"}, {"b.dll", "b2"}, {"c.dll", "edited"}},
         {{"A.DLL", a2, 0, false}, {"b.dll", b2, 0, false}, {"c.dll", c2, 0, true}},
         {"a.dll"},
         {{"a.dll", a2, 0, false}},
         {"上次升级未完成,重新更新文件:a.dll"}},
        {"a copy that keeps failing is tried on three passes, then dropped",
         {Entry("a.dll", "a2"), Entry("b.dll", "b2")},
         {{"a.dll", "a2"}, {"b.dll", "b2"}},
         {{"a.dll", "a1"}, {"b.dll", "b1"}},
         {{"a.dll", a2, 3, false}, {"b.dll", b2, 2, false}},
         {"b.dll"},
         {{"b.dll", b2, 2, false}},
         {"文件多次更新失败,不再重试:a.dll", "上次升级未完成,重新更新文件:b.dll"}},
        {"dropped entries and entries no longer listed leave no journal behind",
         {Entry("a.dll", "a2")}, {{"a.dll", "a2"}}, {{"a.dll", "a1"}},
         {{"a.dll", a2, 3, false}, {"gone.dll", c2, 1, false}}, {}, {},
         {"文件多次更新失败,不再重试:a.dll"}},
        {"a new version of a failing file counts its passes anew",
         {Entry("a.dll", "a3")}, {{"a.dll", "a3"}}, {{"a.dll", "a1"}},
         {{"a.dll", a2, 3, false}}, {"a.dll"}, {{"a.dll", Md5Of("a3"), 0, false}},
         {"上次升级未完成,重新更新文件:a.dll"}},
        {"the updater's own executable is never held pending",
         {Entry("Self.exe", "u2")}, {{"Self.exe", "u2"}}, {{"Self.exe", "u1"}},
         {{"SELF.EXE", Md5Of("u2"), 1, false}}, {}, {}},
        {"a chosen copy of the updater is written done",
         {Entry("Self.exe", "u3"), Entry("b.dll", "b2")}, {{"b.dll", "b2"}}, {},
         {}, {"Self.exe", "b.dll"},
         {{"Self.exe", Md5Of("u3"), 0, true}, {"b.dll", b2, 0, false}}},
        {"a journal line of another form is skipped, as is a path the list could not hold",
         {Entry("a.dll", "a2")}, {{"a.dll", "a2"}}, {{"a.dll", "a1"}},
         {{"..\\a.dll", a2, 1, false}}, {}, {}},
    };
    for (const JournalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + Server->Url() + "\r\n");
        for (const auto& [path, content] : c.staged) {
            WriteProgramFile("Update\\" + path, content);
        }
        for (const auto& [path, content] : c.installed) {
            WriteProgramFile(path, content);
        }
        if (!c.before.empty()) {
            // A garbage line and a malformed "P" line come first, so loading must skip lines it
            // cannot read.
            WriteProgramFile("Temp\\Apply.jnl", "garbage\r\nP\tx\t\ta.dll\r\n" + JournalText(c.before));
        }
        Server->Set("M1.dat", ListText(0, c.list));
        Traces.clear();

        // The journal as it stood before the check, for comparison while nothing has been fetched.
        const std::string journalBefore = ReadProgramFile("Temp\\Apply.jnl");

        TUpdateManager manager("Update.ini");
        // The name the manager treats as its own executable, given in a different case from the
        // list.
        manager.FSelfName = "SELF.EXE";
        EXPECT_EQ(manager.CheckForUpdates("M1"), !c.files.empty());

        EXPECT_EQ(manager.FUpdateFiles.Paths(), c.files);
        if (!c.files.empty()) {
            // Nothing of the queue fetched yet: an earlier journal is as it
            // was, for a run that ends here. The queue's start writes it.
            EXPECT_EQ(ReadProgramFile("Temp\\Apply.jnl"), journalBefore);
            // FOnQueueStart writes the journal for the chosen files; the check itself only reads
            // it.
            manager.FUpdate->FOnQueueStart();
        }
        if (c.after.empty()) {
            EXPECT_FALSE(ProgramFileExists("Temp\\Apply.jnl"));
        } else {
            EXPECT_EQ(ReadProgramFile("Temp\\Apply.jnl"), JournalText(c.after));
        }
        // A temporary .new journal must not remain after the write.
        EXPECT_FALSE(ProgramFileExists("Temp\\Apply.jnl.new"));
        const std::string log = LogText(*manager.FUpdate->FLog);
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(HasTrace(line)) << line;
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
        // Neither line appears unless the row expects it.
        for (const char* text : {"上次升级未完成", "文件多次更新失败"}) {
            const bool expected = std::any_of(c.logged.begin(), c.logged.end(),
                                              [&](const std::string& l) { return l.rfind(text, 0) == 0; });
            EXPECT_EQ(log.find(text) != std::string::npos, expected) << text;
        }
    }
}

TEST_F(ManagerTest, EachAppliedEntryIsMarkedAtOnceAndACompletePassRemovesTheJournal)
{
    Server->Set("M1.dat", ListText(0, {Entry("a.dll", "a2"), Entry("b.dll", "b2")}));
    TUpdateManager manager("Update.ini");
    ASSERT_TRUE(manager.CheckForUpdates("M1"));
    // Choosing the files writes no journal yet.
    EXPECT_FALSE(ProgramFileExists("Temp\\Apply.jnl"));
    // Written when the queue starts, before anything of it is fetched.
    manager.FUpdate->FOnQueueStart();
    // Writing the journal fetched nothing beyond the list and the notes.
    EXPECT_EQ(Server->Requests(), (std::vector<std::string>{"M1.dat", "Note.txt"}));
    const std::vector<TJournalEntry> pending{{"a.dll", Md5Of("a2"), 0, false}, {"b.dll", Md5Of("b2"), 0, false}};
    EXPECT_EQ(ReadProgramFile("Temp\\Apply.jnl"), JournalText(pending));

    std::vector<std::string> seen;
    const struct {
        const char* name;
        std::vector<std::size_t> applied;
        bool journalLeft;
    } passes[] = {
        {"one copy failed: the journal stays, the other entry marked", {1}, true},
        {"every copy succeeded: no journal", {0, 1}, false},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.name);
        // Each pass reloads the journal, as a new run would.
        ASSERT_TRUE(manager.FJournal.Load());
        manager.FOnUpdateLocal = [&] {
            for (std::size_t i : p.applied) {
                // Each mark is written at once, and the file's text is recorded right after it.
                manager.ApplyPass().MarkApplied(i);
                seen.push_back(ReadProgramFile("Temp\\Apply.jnl"));
            }
        };
        // UM_ALL_DONE runs FOnUpdateLocal, which here stands for the copy pass marking entries.
        platform::SendMsg(manager.FWindowHandle, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
        EXPECT_EQ(ProgramFileExists("Temp\\Apply.jnl"), p.journalLeft);
    }
    // Three snapshots: b done after the first pass, then a and b done twice in the second pass,
    // marking b again changing nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        JournalText({pending[0], {"b.dll", Md5Of("b2"), 0, true}}),
                        JournalText({{"a.dll", Md5Of("a2"), 0, true}, {"b.dll", Md5Of("b2"), 0, true}}),
                        JournalText({{"a.dll", Md5Of("a2"), 0, true}, {"b.dll", Md5Of("b2"), 0, true}}),
                    }));
}

// A pass counts for an entry only once the copy pass reaches it: a run that
// ends before (or in the middle of) the copy pass costs the entries it did
// not reach nothing, and a failed copy counts one pass.
TEST_F(ManagerTest, OnlyTheEntriesTheCopyPassReachesCountAPass)
{
    Server->Set("M1.dat", ListText(0, {Entry("a.dll", "a2"), Entry("b.dll", "b2"), Entry("c.dll", "c2")}));
    for (const char* file : {"a.dll", "b.dll", "c.dll"}) {
        // Each file's content is its first letter followed by "2", matching the list.
        Server->Set(file, std::string(1, file[0]) + "2");
    }
    // b.dll cannot be copied: a directory stands where it goes.
    std::filesystem::create_directories(ProgramPath("b.dll"));
    TUpdateManager manager("Update.ini");
    ASSERT_TRUE(manager.CheckForUpdates("M1"));
    // The journal is written before the downloads, as a run would.
    manager.FUpdate->FOnQueueStart();
    for (std::size_t i = 0; i < manager.FUpdateFiles.size(); ++i) {
        ASSERT_TRUE(manager.FUpdate->DownloadFile(manager.FUpdateFiles.Entry(i), false));
    }
    // The run is killed as the pass reaches c.dll.
    TRecordingWindow progress;
    // Throws ExitCalled when the pass reports work step 2, the third file, c.dll.
    progress.OnMessage = [](unsigned, platform::WParam AIndex, platform::LParam ACode) {
        if (ACode == UM_PROGRESS_WORK && AIndex == 2) {
            throw ExitCalled{kEnd};
        }
    };
    // CopyUpdateFiles reports progress to this window, and the exit escapes from it.
    EXPECT_THROW(manager.ApplyPass().CopyUpdateFiles(progress.Handle(), true), ExitCalled);

    const TWorkDirs dirs(ProgramDir);
    // A fresh journal object reads what the killed pass left.
    TApplyJournal next(dirs);
    ASSERT_TRUE(next.Load());
    // a.dll: one pass, done. b.dll: one pass, not done. c.dll: no pass, because the run ended as
    // the pass reached it.
    EXPECT_EQ(next.Entries, (std::vector<TJournalEntry>{{"a.dll", Md5Of("a2"), 1, true},
                                                        {"b.dll", Md5Of("b2"), 1, false},
                                                        {"c.dll", Md5Of("c2"), 0, false}}));
}

// The apply pass makes the directories it needs (for backups and installed
// files alike, several files sharing one) and leaves no installed copy
// read-only, whatever the staged one was: the next update must replace it.
TEST_F(ManagerTest, TheApplyPassMakesItsDirectoriesAndLeavesNoCopyReadOnly)
{
    namespace fs = std::filesystem;
    const TWorkDirs dirs(ProgramDir);
    const std::vector<TFileRcd> records{Record("sub\\a.dll"), Record("sub\\deep\\b.dll"), Record("sub\\c.dll"),
                                        Record("other\\d.dll")};
    // A file counts as read-only when its owner-write bit is clear.
    auto readOnly = [&](const std::string& ARel) {
        return (fs::status(ProgramPath(ARel)).permissions() & fs::perms::owner_write) == fs::perms::none;
    };
    for (const TFileRcd& rcd : records) {
        WriteProgramFile("Update\\" + rcd.Path, "new " + rcd.Path);
    }
    // Only a.dll and b.dll have installed files, so only they get backups.
    WriteProgramFile("sub\\a.dll", "old a");
    WriteProgramFile("sub\\deep\\b.dll", "old b");
    for (const char* staged : {"Update\\sub\\a.dll", "Update\\other\\d.dll"}) {
        // Two staged copies lose every write bit, so the pass has to undo that on the installed
        // copy.
        fs::permissions(ProgramPath(staged), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        ASSERT_TRUE(readOnly(staged)) << staged;
    }
    const TUpdateFiles files = Chosen(records);
    TApplyJournal journal(dirs);
    for (const TFileRcd& rcd : records) {
        // One pending entry per record, each with the digest of its staged content.
        journal.Entries.push_back({rcd.Path, Md5Of("new " + rcd.Path), 0, false});
    }
    TSysLog log(dirs.Logs());
    TApplyPass pass(dirs, files, journal, log);
    // BackupFiles first, then CopyUpdateFiles, with handle 0 and false for the second arguments.
    pass.BackupFiles(0, false);
    pass.CopyUpdateFiles(0, false);
    for (const TFileRcd& rcd : records) {
        SCOPED_TRACE(rcd.Path);
        EXPECT_EQ(ReadProgramFile(rcd.Path), "new " + rcd.Path);
        EXPECT_FALSE(readOnly(rcd.Path));
    }
    // Backups keep the old contents in the same relative directories.
    EXPECT_EQ(ReadProgramFile("Backup\\sub\\a.dll"), "old a");
    EXPECT_EQ(ReadProgramFile("Backup\\sub\\deep\\b.dll"), "old b");
    // A file with no installed copy gets no backup.
    EXPECT_FALSE(ProgramFileExists("Backup\\sub\\c.dll"));
    // Every entry ends marked done.
    EXPECT_TRUE(journal.AllDone());
}

TEST_F(ManagerTest, AMarkIsAppendedToTheSavedJournalAndReadBackByItsLine)
{
    const TWorkDirs dirs(ProgramDir);
    // Three entries with different pass counts, none done yet.
    const std::vector<TJournalEntry> saved{
        {"a.dll", Md5Of("a2"), 1, false}, {"b.dll", Md5Of("b2"), 2, false}, {"c.dll", Md5Of("c2"), 1, false}};
    {
        TApplyJournal journal(dirs);
        journal.Entries = saved;
        journal.Save();
        // Marks are appended as "A", a tab and the line number. Without a garbage line, entry k is
        // on line k.
        journal.MarkDone(2);
        journal.MarkDone(0);
        EXPECT_EQ(ReadProgramFile("Temp\\Apply.jnl"), JournalText(saved) + "A\t2\r\nA\t0\r\n");
    }
    {
        // Read back, the journal is not the one this object saved: a mark
        // rewrites it whole.
        TApplyJournal journal(dirs);
        ASSERT_TRUE(journal.Load());
        // A journal read back from disk is rewritten whole on the next mark, with all three
        // entries now done.
        journal.MarkDone(1);
        EXPECT_EQ(ReadProgramFile("Temp\\Apply.jnl"), JournalText({{"a.dll", Md5Of("a2"), 1, true},
                                                                   {"b.dll", Md5Of("b2"), 2, true},
                                                                   {"c.dll", Md5Of("c2"), 1, true}}));
    }

    // Line 0 holds no entry; a, b and c are on lines 1 to 3.
    const struct {
        const char* name;
        std::string marks;
        std::vector<bool> done;
    } cases[] = {
        {"a mark sets the entry of its line done", "A\t2\r\n", {false, true, false}},
        {"marks in any order, one twice", "A\t3\r\nA\t1\nA\t3\r\n", {true, false, true}},
        {"a last mark cut short is no mark", "A\t2\r\nA\t3", {false, true, false}},
        {"a mark of a line without an entry (the garbage, a mark) or past the end marks nothing",
         "A\t0\r\nA\t4\r\nA\t99\r\nA\t99999999999\r\n", {false, false, false}},
        {"a mark of another form marks nothing", "A\t\r\nA\t+1\r\nA 1\r\nA\t1x\r\nB\t1\r\n", {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProgramFile("Temp\\Apply.jnl", "garbage\r\n" + JournalText(saved) + c.marks);
        TApplyJournal journal(dirs);
        ASSERT_TRUE(journal.Load());
        ASSERT_EQ(journal.Entries.size(), saved.size());
        for (std::size_t i = 0; i < saved.size(); ++i) {
            TJournalEntry expected = saved[i];
            expected.Done = c.done[i];
            EXPECT_EQ(journal.Entries[i], expected) << i;
        }
    }
}

TEST_F(ManagerTest, TemporariesOfAKilledCopyAreRemovedOnlyWhereThePendingEntriesLie)
{
#ifdef _WIN32
    // Each pair is a name the copy makes on this platform and one that only looks like it.
    const std::string temp = "~cp1A2.tmp", notTemp = "~cpX.tmp";
#else
    const std::string temp = "x.dll.~cp123456", notTemp = "x.dll.~cpold";
#endif
    // What the copy makes is what the clean-up recognises.
    EXPECT_TRUE(platform::IsCopyTemporaryName(temp));
    for (const std::string& name : {notTemp, std::string("x.dll"), std::string(".tmp"), std::string("~cp.tmp")}) {
        EXPECT_FALSE(platform::IsCopyTemporaryName(name)) << name;
    }
    const std::vector<std::string> planted{"sub\\" + temp, "Backup\\sub\\" + temp, "other\\" + temp, "done\\" + temp,
                                           "sub\\" + notTemp, "sub\\keep.txt"};
    for (const std::string& path : planted) {
        WriteProgramFile(path, "left");
    }
    WriteProgramFile("Temp\\Apply.jnl", JournalText({{"sub\\x.dll", Md5Of("x2"), 1, false},
                                                     {"done\\y.dll", Md5Of("y2"), 1, true}}));
    // A half-written journal replacement is removed.
    WriteProgramFile("Temp\\Apply.jnl.new", "half");
    // An empty list chooses nothing, yet the clean-up of killed copies still runs.
    Server->Set("M1.dat", ListText(0, {}));
    TUpdateManager manager("Update.ini");
    EXPECT_FALSE(manager.CheckForUpdates("M1"));

    const std::vector<bool> left{false, false, true, true, true, true};
    for (std::size_t i = 0; i < planted.size(); ++i) {
        EXPECT_EQ(ProgramFileExists(planted[i]), left[i]) << planted[i];
    }
    EXPECT_FALSE(ProgramFileExists("Temp\\Apply.jnl.new"));
    // Each removed temporary is traced with its full path.
    const std::string removed = "已删除中断的更新留下的临时文件:" + ProgramDir + "sub\\" + temp;
    EXPECT_TRUE(HasTrace(removed)) << removed;
}

TEST(JournalLine, ReadsBackWhatItWrites)
{
    const TJournalEntry cases[] = {
        {"a.dll", "0123456789abcdef0123456789ABCDEF", 1, false},
        {"sub\\with\ttab.dll", "", 3, true},
        {"", "x", 12, false},
    };
    for (const TJournalEntry& e : cases) {
        TJournalEntry back;
        ASSERT_TRUE(ParseJournalLine(JournalLine(e), back)) << JournalLine(e);
        EXPECT_EQ(back, e);
    }
    // Rejected forms: empty, a kind alone, an unknown kind, empty or negative pass counts, a
    // missing field and a doubled kind.
    for (const char* line : {"", "D", "X\t1\tm\ta", "D\t\tm\ta", "D\t-1\tm\ta", "D\t1\tm", "DD\t1\tm\ta"}) {
        TJournalEntry back;
        EXPECT_FALSE(ParseJournalLine(line, back)) << line;
    }
}

TEST(RunParallel, HandsOutEveryIndexOnceAndStopsOnFalseOrAnError)
{
    const struct {
        const char* name;
        unsigned threads;
        std::size_t stopAt;  // AWork returns false there; npos: never
        std::size_t throwAt;  // AWork throws there; npos: never
    } cases[] = {
        {"one thread, to the end", 1, std::string::npos, std::string::npos},
        {"four threads, to the end", 4, std::string::npos, std::string::npos},
        {"one thread, false at 5", 1, 5, std::string::npos},
        {"one thread, an error at 3", 1, std::string::npos, 3},
        {"three threads, an error at 0", 3, std::string::npos, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t count = 200;
        // Atomic counters, because several threads increment them at once.
        std::vector<std::atomic<int>> calls(count);
        bool thrown = false;
        try {
            // Each index returns true to continue; false at stopAt, or a throw at throwAt, stops
            // the hand-out.
            RunParallel(count, c.threads, [&](std::size_t k) {
                ++calls[k];
                if (k == c.throwAt) {
                    throw std::runtime_error("bad file");
                }
                return k != c.stopAt;
            });
        } catch (const std::runtime_error& e) {
            thrown = true;
            // The worker's exception reaches the caller as it was thrown.
            EXPECT_STREQ(e.what(), "bad file");
        }
        EXPECT_EQ(thrown, c.throwAt != std::string::npos);
        std::size_t called = 0;
        for (std::size_t k = 0; k < count; ++k) {
            // No index is handed out twice, whatever the number of threads.
            EXPECT_LE(calls[k].load(), 1) << k;
            called += static_cast<std::size_t>(calls[k].load());
        }
        // The first index that stops the work; with one thread exactly that many plus one are
        // called. Stop at 5 gives 6 calls (0 to 5), an error at 3 gives 4.
        const std::size_t last = std::min(c.stopAt, c.throwAt);
        if (last == std::string::npos) {
            EXPECT_EQ(called, count);
        } else if (c.threads == 1) {
            EXPECT_EQ(called, last + 1);
        }
    }
}

TEST(DigestFiles, KeepsTheOrderOnAnyNumberOfThreads)
{
    // The files go next to the test executable.
    const std::string dir = platform::ExtractFilePath(platform::ModuleFileName());
    std::vector<std::string> paths;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string path = dir + "digest-" + std::to_string(i) + ".bin";
        paths.push_back(path);
        // Every third index, starting with 0, names no file and must yield an empty digest in its
        // place.
        if (i % 3 == 0) {
            expected.push_back("");  // no such file
            continue;
        }
        // Index i holds i × 1000 bytes of one letter; index 20, for example, holds 20000 bytes of
        // 'u'.
        const std::string content(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i % 26));
        std::ofstream(platform::NativePath(path), std::ios::binary) << content;
        platform::Md5 md5;
        md5.Update(content.data(), content.size());
        expected.push_back(md5.FinishHex());
    }
    // One, two and seven threads over 40 paths must all give the results in path order.
    for (unsigned threads : {1u, 2u, 7u}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(DigestFiles(paths, threads), expected);
    }
    for (const std::string& p : paths) {
        // Removes the files written here; std::remove on a missing path simply fails.
        std::remove(platform::NativePath(p).c_str());
    }
}

}  // namespace
