#include "uDM.h"

#include <exception>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/window.h"
#include "uMessageUnit.h"
#include "uShare.h"

TDM* DM = nullptr;

namespace {

TProgressFormFactory g_progressFormFactory;
TWizardRunner g_wizardRunner;

std::string RelativePathReason(const std::string& APath)
{
    std::string reason;
    return CheckFilePath(APath, reason) ? std::string() : reason;
}

void SendProgress(platform::Hwnd AWnd, platform::WParam AWParam, platform::LParam ACode)
{
    platform::SendMsg(AWnd, WM_PROC_PROGRESS, AWParam, ACode);
}

const char* const kWorkDirs[] = {"Update\\", "Backup\\", "Logs\\", "Temp\\"};

std::int32_t StrToIntDef(const std::string& AText, std::int32_t ADefault)
{
    std::int32_t value = 0;
    return platform::ParseDelphiInt(AText, value) ? value : ADefault;
}

// The market code becomes a file name below Update\ and part of a URL path:
// a separator or drive colon would let the caller steer where the list is
// written. Trail bytes of double-byte characters (code page 936) may equal
// "\" and do not count.
bool NamesOnlyAFile(const std::string& AText)
{
    for (std::size_t i = 0; i < AText.size(); ++i) {
        const auto c = static_cast<unsigned char>(AText[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < AText.size()) {
            ++i;
            continue;
        }
        if (c == '\\' || c == '/' || c == ':') {
            return false;
        }
    }
    return true;
}

}  // namespace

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

    InitDirs();
    ParseParams();
    UpdateSelf();
    if (CheckUpdate()) {
        CloseClients();
        ShowWizard();
        return;
    }
    // Nothing to update, or a silent update already applied.
    platform::ExitProcessNow(platform::InstanceHandle());
}

void TDM::UpdateSelf()
{
    // The self-replacement comes with its own piece of work; until then the
    // running copy stays and a staged Update.exe waits in Update\.
}

void TDM::CloseClients()
{
    // Closing the client comes with its own piece of work; until then the
    // client keeps running while the wizard works.
}

bool TDM::CheckUpdate()
{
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
    struct CloseForm {
        TDM& dm;
        ~CloseForm() { SendProgress(dm.FProgressWnd, 0, UM_PROGRESS_CLOSE); }
    };
    // The passes run even when the form could not be made or shown.
    try {
        if (g_progressFormFactory) {
            FProgressWnd = g_progressFormFactory();
        }
        platform::ProcessMessages();
    } catch (...) {
        const CloseForm close{*this};
        BackupFiles();
        CopyUpdateFiles();
        throw;
    }
    const CloseForm close{*this};
    BackupFiles();
    CopyUpdateFiles();
}

void TDM::BackupFiles()
{
    const TUpdateManager& manager = *FUpdateManager;
    struct EndStep {
        platform::Hwnd wnd;
        ~EndStep() { SendProgress(wnd, 0, UM_PROGRESS_END); }
    } endStep{FProgressWnd};
    const std::string programDir = GetProgramDir();
    const std::string backupDir = manager.GetBackupDir();
    for (std::size_t i = 0; i < manager.FUpdateFiles.size(); ++i) {
        if (manager.FUpdateKind != kUpdateKindSilent) {
            SendProgress(FProgressWnd, i, UM_PROGRESS_WORK);
        }
        const std::string& relative = manager.FUpdateFiles[i];
        if (!RelativePathReason(relative).empty()) {
            continue;  // never touched; the copy pass reports it
        }
        const std::string installed = programDir + relative;
        if (!platform::FileExists(installed)) {
            continue;  // new to this installation
        }
        DebugOut(Format("正在备份文件:%s", installed.c_str()));
        const std::string backup = backupDir + relative;
        const std::string dir = platform::ExtractFilePath(backup);
        if (!platform::DirectoryExists(dir)) {
            platform::ForceDirectories(dir);
        }
        // A failed backup does not hold the update back.
        platform::CopyFileOver(installed, backup);
    }
}

void TDM::CopyUpdateFiles()
{
    const TUpdateManager& manager = *FUpdateManager;
    TSysLog& log = *manager.FUpdate->FLog;
    const std::string programDir = GetProgramDir();
    auto report = [&log](const std::string& AReason, const std::string& AStaged) {
        const std::string text = Format("文件更新失败[%s]:%s", AReason.c_str(), AStaged.c_str());
        log.LogError(text);
        DebugOut(text);
    };
    for (std::size_t i = 0; i < manager.FUpdateFiles.size(); ++i) {
        if (manager.FUpdateKind != kUpdateKindSilent) {
            SendProgress(FProgressWnd, i, UM_PROGRESS_WORK);
        }
        const std::string& relative = manager.FUpdateFiles[i];
        if (const std::string reason = RelativePathReason(relative); !reason.empty()) {
            report(reason, manager.GetUpdateDir() + relative);
            continue;
        }
        const std::string staged = manager.GetUpdateFileName(static_cast<int>(i));
        const std::string installed = programDir + relative;
        if (!platform::FileExists(staged)) {
            continue;
        }
        DebugOut(Format("正在更新文件:%s", staged.c_str()));
        const std::string dir = platform::ExtractFilePath(installed);
        if (!platform::DirectoryExists(dir)) {
            platform::ForceDirectories(dir);
        }
        // The platform writes the copy beside the installed file and moves it
        // over in one step: a failed copy leaves the installed file whole.
        if (!platform::CopyFileOver(staged, installed)) {
            report(platform::ErrorText(platform::LastErrorCode()), staged);
        }
        if (platform::FileExists(installed)) {
            platform::ClearReadOnly(installed);
        }
    }
}

void TDM::DataModuleDestroy()
{
    FUpdateManager.reset();
}

void TDM::InitDirs()
{
    const std::string programDir = GetProgramDir();
    for (const char* name : kWorkDirs) {
        const std::string dir = programDir + name;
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
    FClientPID = StrToIntDef(platform::ArgAt(1), 0);
    FMarketCode = UpperAscii(platform::ArgAt(2));
    // A handle is 32 bits: a negative number keeps its bit pattern.
    FCallerWnd = static_cast<std::uint32_t>(StrToIntDef(platform::ArgAt(3), 0));
    FClientExe = UpperAscii(platform::ArgAt(4));
    FExtraParam = UpperAscii(platform::ArgAt(5));
    FShowNoUpdate = TrimControl(platform::ArgAt(6)) == "1";

    DebugOut(Format("升级调用:PID[%d] ThreadID[%d] 市场代码[%s]", FClientPID,
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(FCallerWnd)), FMarketCode.c_str()));

    if (FClientPID == 0 || TrimControl(FMarketCode).empty() || !NamesOnlyAFile(FMarketCode)) {
        ShowErrorBox("无法识别的参数信息,非法升级调用!");
        platform::ExitProcessNow(platform::InstanceHandle());
    }
}

std::string GetProgramDir()
{
    return platform::ExtractFilePath(platform::ModuleFileName());
}

int RunApplication()
{
    platform::InitMainThread();
    // The module is reachable through DM while its creation runs, as the
    // wizard and the progress form find the manager there.
    auto dm = std::make_unique<TDM>();
    DM = dm.get();
    struct ClearDM {
        ~ClearDM() { DM = nullptr; }
    } clearDM;
    try {
        DM->DataModuleCreate();
    } catch (const std::exception& e) {
        // Nothing above caught it: the run cannot go on, and the caller must
        // not read the end as a success.
        platform::MessageBoxBytes(0, e.what(), ApplicationTitle, platform::kMbOk | platform::kMbIconError);
        platform::ExitProcessNow(platform::InstanceHandle());
    }
    // No main form: the message loop would return at once.
    dm.reset();
    return 0;
}
