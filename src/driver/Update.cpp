// The program entry of Update.exe.
#include <windows.h>

#include "uDM.h"
#include "uUpdateProcess.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    SetProgressFormFactory(&TfrmUpdateProcess::ShowNew);
    // The platform layer reads the command line itself.
    return RunApplication();
}
