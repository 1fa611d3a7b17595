// The update engine's front object: reads Update.ini, evaluates the update
// list against the staged copies and owns the download worker.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

// Window that receives status and progress reports: the wizard's while it
// runs, 0 before.
extern platform::Hwnd MainNotifyWnd;

class TUpdateManager {
public:
    // Reads AConfigFile from the program directory. A missing file, or a
    // "DownUrl" that is missing or blank, is shown in an error box and ends
    // the process with the instance handle as exit code.
    explicit TUpdateManager(const std::string& AConfigFile);
    TUpdateManager(const TUpdateManager&) = delete;
    TUpdateManager& operator=(const TUpdateManager&) = delete;

    // Base download URL ("DownUrl" of section "Config"), as the INI reader
    // returned it; every download URL is this followed by a relative path.
    std::string FDownUrl;
    // Kind of the current list: 0 normal, 1 silent, 2 mandatory.
    std::uint8_t FUpdateKind = 0;
    // Text for an unsuccessful check; empty until then.
    std::string FErrorMsg;
    // Called when every download has finished; set by the driver.
    std::function<void()> FOnUpdateLocal;
};
