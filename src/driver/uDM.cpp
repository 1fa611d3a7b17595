#include "uDM.h"

#include <exception>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/scope_exit.h"
#include "platform/text.h"
#include "platform/window.h"
#include "uFileRcd.h"
#include "uMessageUnit.h"
#include "uShare.h"

TDM* DM = nullptr;

namespace {

TProgressFormFactory g_progressFormFactory;
TWizardRunner g_wizardRunner;

// A number of the command line: decimal with an optional sign, or "$" and
// hexadecimal digits; anything else gives ADefault.
std::int32_t IntOrDefault(const std::string& AText, std::int32_t ADefault)
{
    std::int32_t value = 0;
    return platform::ParseDecimalOrDollarHex(AText, value) ? value : ADefault;
}

// The market code becomes a file name below Update\ and part of a URL path:
// a separator or drive colon would let the caller steer where the list is
// written. Every 0x5C counts, also one after a lead byte: which code page the
// file APIs read the bytes in is the system's, not the caller's.
bool NamesOnlyAFile(const std::string& AText)
{
    return AText.find_first_of("\\/:") == std::string::npos;
}

// The digest that the staged update list gives for this top-level file
// (the one ARule decides by); empty when the list names no such file.
std::string ListedDigest(const std::string& AList, const std::string& AFileName, const TDigestRule& ARule)
{
    const platform::IniFile list(AList);
    for (const TListEntry& entry : ReadDownFiles(list)) {
        if (entry.Rcd && SameTextAscii(entry.Rcd->Path, AFileName)) {
            return ARule.Of(*entry.Rcd);
        }
    }
    return {};
}

}  // namespace

std::string QuoteParam(const std::string& AValue)
{
    std::string out = "\"";
    std::size_t slashes = 0;
    for (std::size_t i = 0; i < AValue.size(); ++i) {
        const char c = AValue[i];
        // A double-byte character is copied whole: its second byte may equal
        // a backslash, and the restarted updater's runtime, which splits by
        // the system's code page, does not read it as one.
        if (platform::IsAnsiLeadByte(static_cast<unsigned char>(c)) && i + 1 < AValue.size()) {
            out.append(slashes, '\\');
            slashes = 0;
            out.append(AValue, i, 2);
            ++i;
            continue;
        }
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes count as escapes only before a quote.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    // The closing quote follows: the trailing backslashes are doubled.
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

TDM::~TDM()
{
    DataModuleDestroy();
}

void SetProgressFormFactory(TProgressFormFactory AFactory)
{
    g_progressFormFactory = std::move(AFactory);
}

void SetWizardRunner(TWizardRunner ARunner)
{
    g_wizardRunner = std::move(ARunner);
}

void TDM::DataModuleCreate()
{
    FUpdateManager.reset();
    FProgressWnd = 0;
    FClientPID = 0;
    FCallerWnd = 0;
    FClientExe.clear();
    FExtraParam.clear();
    FMarketCode.clear();
    FShowNoUpdate = false;
    FClient = platform::HeldProcess();
    FClientLooked = false;

    InitDirs();
    ParseParams();
    UpdateSelf();
    if (CheckUpdate()) {
        CloseClients();
        ShowWizard();
        return;
    }
    // Nothing to update, or a silent update already applied.
    throw RunEndedEarly();
}

std::string TDM::SelfExe() const
{
    return FSelfExe.empty() ? platform::ModuleFileName() : FSelfExe;
}

std::string TDM::RestartParams() const
{
    const std::string values[] = {
        std::to_string(FClientPID),
        FMarketCode,
        std::to_string(static_cast<std::uint32_t>(FCallerWnd)),
        FClientExe,
        FExtraParam,
        FShowNoUpdate ? "1" : "0",
    };
    std::string line;
    for (const std::string& value : values) {
        if (!line.empty()) {
            line += ' ';
        }
        line += QuoteParam(value);
    }
    return line;
}

void TDM::DeleteOldSelf()
{
    const std::string old = SelfExe() + ".exe";
    if (!platform::FileExists(old)) {
        return;
    }
    for (int attempt = 1; attempt <= 3; ++attempt) {
        platform::ClearReadOnly(old);
        if (platform::DeleteFileAt(old)) {
            return;
        }
        if (attempt < 3) {
            platform::SleepMs(100);
        }
    }
}

void TDM::UpdateSelf()
{
    DeleteOldSelf();
    const std::string self = SelfExe();
    const std::string name = platform::ExtractFileName(self);
    const TWorkDirs& dirs = FUpdateManager->FDirs;
    const std::string staged = dirs.Staged(name);
    if (!platform::FileExists(staged)) {
        return;
    }
    const TListTrust& trust = FUpdateManager->FTrust;
    const TDigestRule rule = FUpdateManager->Digests();
    const std::string stagedDigest = rule.OfFile(staged);
    if (SameTextAscii(stagedDigest, rule.OfFile(self))) {
        return;
    }
    TSysLog& log = *FUpdateManager->FUpdate->FLog;
    const std::string listName = dirs.Staged(FMarketCode + ".dat");
    if (rule.Sha256()) {
        // The staged list vouches for the copy only while its kept signature
        // still verifies: Update\ is writable by more than the updater.
        const std::optional<std::string> list = ReadFileIfAny(listName);
        const std::optional<std::string> signature = ReadFileIfAny(SignatureNameOf(listName));
        if (!list || !signature || !trust.Verifies(*list, *signature)) {
            LogErrorAndTrace(log, Format(kReasonBadSignature, SignatureNameOf(listName).c_str()));
            return;
        }
    }
    // Downloaded code is run only when it is what a list describes: an entry
    // with a malformed digest is downloaded unchecked, and a staged copy
    // that the current list no longer names is stale.
    const std::string listed = ListedDigest(listName, name, rule);
    const auto refuseCopy = [&](const std::string& AGot) {
        LogErrorAndTrace(log, Format("升级程序副本校验失败,%s为%s,升级列表为%s:%s", rule.Name(), AGot.c_str(),
                                     listed.c_str(), staged.c_str()));
    };
    if (!rule.WellFormed(listed) || !SameTextAscii(listed, stagedDigest)) {
        refuseCopy(stagedDigest);
        return;
    }

    const std::string old = self + ".exe";
    platform::ClearReadOnly(self);
    const bool movedAside = platform::MoveFileTo(self, old, true);
    // The copy is checked again on its way, read once through a handle that
    // nobody may write: a staged copy changed or swapped since the check
    // above is never put in place and run.
    const platform::CheckedCopy copy = platform::CopyCheckedFile(
        staged, self, rule.Sha256() ? platform::DigestKind::Sha256 : platform::DigestKind::Md5, listed);
    if (!copy.Copied) {
        const unsigned long code = platform::LastErrorCode();
        // Put the running copy back, so that the updater can still be
        // started by its name.
        if (movedAside && !platform::FileExists(self)) {
            platform::MoveFileTo(old, self, false);
        }
        if (code == platform::kDigestMismatchCode) {
            refuseCopy(copy.Digest);
        } else {
            LogErrorAndTrace(log, Format("文件覆盖失败[%s]:%s", platform::ErrorText(code).c_str(), self.c_str()));
        }
        return;
    }
    TraceAndLogInfo(log, Format("%s文件更新完成,重新调用升级程序!", name.c_str()));
    platform::ShellOpen(self, RestartParams(), "", FCallerWnd, platform::kSwShowNormal);
    throw RunEndedEarly();
}

bool TDM::IsClientAlive() const
{
    return platform::IsProcessListed(static_cast<std::uint32_t>(FClientPID));
}

void TDM::HoldClient()
{
    FClientLooked = true;
    const std::uint64_t startedAt =
        FStartedAt != 0 ? FStartedAt : platform::ProcessStartTime(platform::CurrentProcessId());
    FClient = platform::HeldProcess::Open(static_cast<std::uint32_t>(FClientPID), startedAt);
    const std::string image = FClient.ImagePath();
    // The value given may be empty, upper-cased or a launcher's: it decides
    // nothing.
    if (FUpdateManager && FUpdateManager->FUpdate && !FClientExe.empty() && !image.empty() &&
        !SameTextAscii(image, FClientExe)) {
        FUpdateManager->FUpdate->FLog->LogInfo(
            Format("客户端进程[%d]的程序为%s,与调用参数%s不同", FClientPID, image.c_str(), FClientExe.c_str()));
    }
}

void TDM::CloseClients()
{
    const unsigned buttons =
        FUpdateManager->FUpdateKind == kUpdateKindMandatory ? platform::kMbOk : platform::kMbOkCancel;
    // Held from the first look: the box waits for the user as long as they
    // like, and a client that ends meanwhile may leave its id to another
    // program. One that cannot be opened is only watched by its id; one not
    // listed at the first look, or whose id a later program took, is gone.
    if (!FClientLooked) {
        HoldClient();
    }
    platform::HeldProcess& client = FClient;
    if (client.Found() == platform::HeldProcess::Look::NotListed ||
        client.Found() == platform::HeldProcess::Look::StartedLater) {
        return;
    }
    while (client.Held() ? client.IsRunning() : IsClientAlive()) {
        const int answer = platform::MessageBoxBytes(FCallerWnd, "本次升级将会关闭一些相关的进程，请保存好数据后继续！",
                                                     "系统升级", platform::kMbIconInformation | buttons);
        if (answer != platform::kIdOk) {
            throw TRunEnd{0};
        }
        client.Terminate(0);
        platform::SleepMs(1000);
    }
}

bool TDM::CheckUpdate()
{
    FUpdateManager->FSelfName = platform::ExtractFileName(SelfExe());
    const bool result = FUpdateManager->CheckForUpdates(FMarketCode);
    if (FShowNoUpdate && !result) {
        platform::MessageBoxBytes(FCallerWnd, FUpdateManager->FErrorMsg, "系统升级", platform::kMbOk | platform::kMbIconError);
    }
    return result;
}

void TDM::ShowWizard()
{
    if (g_wizardRunner) {
        g_wizardRunner(*this);
    }
    const std::string client = platform::FileExists(FClientExe) ? FClientExe : GetProgramDir() + "Client.exe";
    if (platform::FileExists(client)) {
        platform::ShellOpen(client, "", "", 0, platform::kSwShowDefault);
    }
}

void TDM::UpdateLocalFiles()
{
    if (FUpdateManager->FUpdateKind == kUpdateKindSilent) {
        BackupFiles();
        CopyUpdateFiles();
        return;
    }
    // The passes run even when the form could not be made or shown; that
    // error follows them.
    std::exception_ptr formError;
    try {
        if (g_progressFormFactory) {
            FProgressWnd = g_progressFormFactory(*this);
        }
        platform::ProcessMessages();
    } catch (...) {
        formError = std::current_exception();
    }
    {
        const platform::ScopeExit close(
            [this] { platform::SendMsg(FProgressWnd, WM_PROC_PROGRESS, 0, UM_PROGRESS_CLOSE); });
        BackupFiles();
        CopyUpdateFiles();
    }
    if (formError) {
        std::rethrow_exception(formError);
    }
}

void TDM::BackupFiles()
{
    FUpdateManager->ApplyPass().BackupFiles(FProgressWnd, FUpdateManager->FUpdateKind != kUpdateKindSilent);
}

void TDM::CopyUpdateFiles()
{
    FUpdateManager->ApplyPass().CopyUpdateFiles(FProgressWnd, FUpdateManager->FUpdateKind != kUpdateKindSilent);
}

void TDM::DataModuleDestroy()
{
    FUpdateManager.reset();
}

void TDM::InitDirs()
{
    // Nothing is written through a link below the program directory.
    platform::SetLinkFreeTree(GetProgramDir());
    for (const std::string& dir : TWorkDirs::OfModule().All()) {
        // A directory that cannot be made is not reported: the step that
        // needs it fails and says so.
        if (!platform::DirectoryExists(dir)) {
            platform::ForceDirectories(dir);
        }
    }
    FUpdateManager = std::make_unique<TUpdateManager>("Update.ini");
    FUpdateManager->FOnUpdateLocal = [this] { UpdateLocalFiles(); };
}

void TDM::ParseParams()
{
    FClientPID = IntOrDefault(platform::ArgAt(1), 0);
    FMarketCode = UpperAscii(platform::ArgAt(2));
    // A handle is 32 bits: a negative number keeps its bit pattern.
    FCallerWnd = static_cast<std::uint32_t>(IntOrDefault(platform::ArgAt(3), 0));
    FClientExe = UpperAscii(platform::ArgAt(4));
    FExtraParam = UpperAscii(platform::ArgAt(5));
    FShowNoUpdate = TrimControl(platform::ArgAt(6)) == "1";

    DebugOut(Format("升级调用:PID[%d] ThreadID[%d] 市场代码[%s]", FClientPID,
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(FCallerWnd)), FMarketCode.c_str()));

    if (FClientPID == 0 || TrimControl(FMarketCode).empty() || !NamesOnlyAFile(FMarketCode)) {
        throw TUpdateAbort("无法识别的参数信息,非法升级调用!");
    }
    HoldClient();
}

std::string GetProgramDir()
{
    return TWorkDirs::OfModule().ProgramDir();
}

int RunApplication()
{
    platform::InitMainThread();
    // The module is reachable through DM while its creation runs, as the
    // wizard and the progress form find the manager there.
    auto dm = std::make_unique<TDM>();
    DM = dm.get();
    const platform::ScopeExit clearDM([] { DM = nullptr; });
    // Every early end, and every error nothing below caught, ends the
    // process here: the caller must not read it as a success.
    RunBounded([] { DM->DataModuleCreate(); });
    // No main form: the message loop would return at once.
    dm.reset();
    return 0;
}
