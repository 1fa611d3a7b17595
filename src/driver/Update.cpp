// The program entry of Update.exe.
#include <windows.h>

#include "uDM.h"
#include "uUpdate.h"
#include "uUpdateProcess.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    SetProgressFormFactory(&TfrmUpdateProcess::ShowNew);
    SetWizardRunner(&RunUpdateWizard);
    // The platform layer reads the command line itself.
    return RunApplication();
}
