// The program entry of Update.exe.
#include <windows.h>

#include "uDM.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // The platform layer reads the command line itself.
    return RunApplication();
}
