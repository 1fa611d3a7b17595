// The data module: the run of one update, from the command line to the end
// of the process.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/types.h"
#include "uUpdateManager.h"

class TDM {
public:
    TDM() = default;
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // The run sequence; every way out but the normal end throws (TRunEnd,
    // TUpdateAbort or the error), for the run's boundary to end the process.
    void DataModuleCreate();
    // Releases the update manager (normal end only).
    void DataModuleDestroy();

    // Creates the working directories below the program directory, then the
    // update manager (which throws TUpdateAbort on a bad configuration).
    void InitDirs();
    // Reads the six command-line values into the fields, traces the call and
    // throws TUpdateAbort when the call cannot be an update call.
    void ParseParams();
    // Replaces and restarts the updater when a different copy of it is
    // staged and the staged update list vouches for it; ends the run
    // (TRunEnd) after the restart.
    void UpdateSelf();
    // Deletes the executable that an earlier replacement moved aside (three
    // attempts; a file that stays is left to the next start).
    void DeleteOldSelf();
    // Evaluates the update list; true when the wizard must run. An
    // unsuccessful check is shown in a box when the caller asked for it.
    bool CheckUpdate();
    // Holds the client (FClientPID) from here on, unless its id names a
    // process started after the updater (FStartedAt): such one took the id
    // of a client that has ended, and is never ended. An executable other
    // than FClientExe is only logged. Called by ParseParams.
    void HoldClient();
    // Asks the user and ends the client before the wizard; returns when the
    // client is gone, ends the run with exit code 0 (TRunEnd) when the user
    // refuses. The client is the one HoldClient found (held now when it was
    // not yet).
    void CloseClients();
    // True while the client's process id is listed by the system.
    bool IsClientAlive() const;
    // The six values for the restarted updater, each quoted so that it
    // arrives at its position even when empty or holding blanks.
    std::string RestartParams() const;
    // Runs the wizard modally, then starts the client.
    void ShowWizard();

    // Handler of the manager's FOnUpdateLocal: backs up the installed files
    // that will be replaced, then copies the staged files over them, with
    // the progress form unless the update is silent. The entries are the
    // manager's FUpdateFiles, their paths joined by its FDirs alone.
    void UpdateLocalFiles();
    // The manager's apply pass (TApplyPass) with the progress form.
    void BackupFiles();
    void CopyUpdateFiles();

    std::unique_ptr<TUpdateManager> FUpdateManager;
    platform::Hwnd FProgressWnd = 0;
    std::int32_t FClientPID = 0;         // position 1
    platform::Hwnd FCallerWnd = 0;       // position 3, a 32-bit handle
    std::string FClientExe;              // position 4, upper-cased
    std::string FExtraParam;             // position 5, upper-cased
    std::string FMarketCode;             // position 2, upper-cased
    bool FShowNoUpdate = false;          // position 6 is "1"
    // The running executable; empty: the module's own file (tests set it).
    std::string FSelfExe;
    // When the updater started (platform::ProcessStartTime); 0: this
    // process's start (tests set it).
    std::uint64_t FStartedAt = 0;
    // The client as HoldClient found it.
    platform::HeldProcess FClient;
    bool FClientLooked = false;

private:
    std::string SelfExe() const;
};

// One command-line value quoted so that the Windows runtime's split gives it
// back unchanged (backslashes before a quote doubled, quotes escaped).
std::string QuoteParam(const std::string& AValue);

// Creates the local-file progress form for DM without an owner, shows it
// modeless and returns its window handle; the form frees itself on
// UM_PROGRESS_CLOSE. The product installs the real form; without a factory
// there is no window.
using TProgressFormFactory = std::function<platform::Hwnd(TDM& ADM)>;
void SetProgressFormFactory(TProgressFormFactory AFactory);

// Runs the update wizard modally for DM. The wizard installs itself here;
// until then no wizard is shown and the run goes on to start the client.
using TWizardRunner = std::function<void(TDM& ADM)>;
void SetWizardRunner(TWizardRunner ARunner);

// The single data module; null outside RunApplication.
extern TDM* DM;

// The directory of the running executable, ending in a path separator.
std::string GetProgramDir();

// The program entry's steps once the command line is known: creates DM,
// whose creation runs the update, and destroys it at the normal end.
// Returns the exit code of the normal end, 0. The run's boundary
// (RunBounded): an early end or an error that escapes the run ends the
// process there.
int RunApplication();
