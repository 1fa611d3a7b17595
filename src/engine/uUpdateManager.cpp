#include "uUpdateManager.h"

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "uShare.h"

platform::Hwnd MainNotifyWnd = 0;

namespace {

// The program directory, ending in a separator: the configuration lives
// beside the executable, whatever the current directory is.
std::string ProgramDir()
{
    return platform::ExtractFilePath(platform::ModuleFileName());
}

[[noreturn]] void Abort(const std::string& AText)
{
    ShowErrorBox(AText);
    platform::ExitProcessNow(platform::InstanceHandle());
}

}  // namespace

TUpdateManager::TUpdateManager(const std::string& AConfigFile)
{
    const std::string path = ProgramDir() + AConfigFile;
    if (!platform::FileExists(path)) {
        Abort(Format("升级配置文件[%s]不存在,无法完成升级!", AConfigFile.c_str()));
    }

    const platform::IniFile ini(path);
    FDownUrl = ini.ReadString("Config", "DownUrl", "");
    if (TrimControl(FDownUrl).empty()) {
        const std::string text = "没有配置升级地址,无法完成升级!";
        DebugOut(text);
        Abort(text);
    }
    DebugOut(Format("升级地址:%s", FDownUrl.c_str()));
}
