// The program entry of Update.exe.
#include <windows.h>

#include "platform/system_dlls.h"
#include "uDM.h"
#include "uUpdate.h"
#include "uUpdateProcess.h"

namespace {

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
