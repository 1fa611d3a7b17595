/*
 * Builds the installation's directories from the folder of the running executable.
 */
#include "uWorkDirs.h"

#include "platform/files.h"

TWorkDirs TWorkDirs::OfModule()
{
    return TWorkDirs(platform::ExtractFilePath(platform::ModuleFileName()));
}
