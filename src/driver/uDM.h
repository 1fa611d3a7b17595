// The data module: the run of one update, from the command line to the end
// of the process.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"
#include "uUpdateManager.h"

// The application title; also the caption of the box that reports an error
// which escaped the run.
inline constexpr char ApplicationTitle[] = "自动升级";

class TDM {
public:
    TDM() = default;
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // The run sequence; every way out but the normal end ends the process.
    void DataModuleCreate();
    // Releases the update manager (normal end only).
    void DataModuleDestroy();

    // Creates the working directories below the program directory, then the
    // update manager (which ends the process on a bad configuration).
    void InitDirs();
    // Reads the six command-line values into the fields, traces the call and
    // ends the process when the call cannot be an update call.
    void ParseParams();

    std::unique_ptr<TUpdateManager> FUpdateManager;
    platform::Hwnd FProgressWnd = 0;
    std::int32_t FClientPID = 0;         // position 1
    platform::Hwnd FCallerWnd = 0;       // position 3, a 32-bit handle
    std::string FClientExe;              // position 4, upper-cased
    std::string FExtraParam;             // position 5, upper-cased
    std::string FMarketCode;             // position 2, upper-cased
    bool FShowNoUpdate = false;          // position 6 is "1"
};

// The single data module; null outside RunApplication.
extern TDM* DM;

// The directory of the running executable, ending in a path separator.
std::string GetProgramDir();

// The program entry's steps once the command line is known: creates DM,
// whose creation runs the update, and destroys it at the normal end.
// Returns the exit code of the normal end, 0. An error that escapes the run
// is shown in a box captioned with the title and ends the process with the
// instance handle as exit code.
int RunApplication();
