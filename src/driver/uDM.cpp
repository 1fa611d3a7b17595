#include "uDM.h"

#include <exception>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/window.h"
#include "uShare.h"

TDM* DM = nullptr;

namespace {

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

void TDM::DataModuleCreate()
{
    InitDirs();
    ParseParams();
    // Next come the self-replacement, the update check, closing the client
    // and the wizard. Until the engine provides them, an accepted call ends
    // as a check that found nothing to update does.
    platform::ExitProcessNow(platform::InstanceHandle());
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
    // FOnUpdateLocal is bound here to the local update (backing up and
    // copying the staged files) once the driver has it.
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
