// The program entry of Update.exe.
#include <windows.h>

#include "platform/system_dlls.h"
#include "platform/window.h"
#include "uDM.h"
#include "uUpdate.h"
#include "uUpdateProcess.h"

namespace {

// What the wizard reads of the run: DM's manager and its worker.
TWizardSource WizardSourceOf(TDM& ADM)
{
    TUpdateManager& manager = *ADM.FUpdateManager;
    TWizardSource source;
    source.UpdateKind = manager.FUpdateKind;
    source.FileCount = manager.FUpdateFiles.size();
    source.FileRcds = &manager.FFileRcds;
    source.ProgramDir = GetProgramDir();
    source.UpdateDir = manager.GetUpdateDir();
    source.StartDownload = [&manager] {
        // The queue runs on this thread, inside the wizard's modal loop: the
        // wizard and its keyboard lock are served from the transfer itself.
        manager.FUpdate->FPump = [] { platform::ProcessMessages(); };
        manager.FUpdate->StartDownload();
    };
    return source;
}

// What the progress form reads of the run: the files DM's manager chose.
TProgressSource ProgressSourceOf(TDM& ADM)
{
    TProgressSource source;
    source.FileCount = ADM.FUpdateManager->FUpdateFiles.size();
    return source;
}

// The wizard for DM: modal, freed when its loop ends (also on an error).
void RunWizard(TDM& ADM)
{
    TfrmUpdate form(WizardSourceOf(ADM));
    // A mandatory update cannot be left.
    EnableWindow(form.btnClose, ADM.FUpdateManager->FUpdateKind != kUpdateKindMandatory ? TRUE : FALSE);
    form.ShowModal();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // Before any DLL beyond the known ones is loaded (they are delay-loaded).
    platform::RestrictDllSearch();
    SetProgressFormFactory([](TDM& ADM) { return TfrmUpdateProcess::ShowNew(ProgressSourceOf(ADM)); });
    SetWizardRunner(&RunWizard);
    // The platform layer reads the command line itself.
    return RunApplication();
}
