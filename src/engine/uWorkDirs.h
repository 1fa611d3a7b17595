// The directories of one installation, and the one place where a relative
// path of the update list is joined to them.
#pragma once
#include <string>
#include <vector>

class TWorkDirs {
public:
    // AProgramDir ends in a path separator.
    explicit TWorkDirs(std::string AProgramDir) : FProgramDir(std::move(AProgramDir)) {}
    // The directory of the running executable: the configuration and the
    // working directories lie beside it, whatever the current directory is.
    static TWorkDirs OfModule();

    // ARel is a Path the list's reader accepted, or a name the updater forms
    // itself (the list's, "Note.txt"); "" gives the directory itself.
    std::string Installed(const std::string& ARel) const { return FProgramDir + ARel; }
    std::string Staged(const std::string& ARel) const { return FProgramDir + "Update\\" + ARel; }
    std::string Backup(const std::string& ARel) const { return FProgramDir + "Backup\\" + ARel; }
    std::string Logs() const { return FProgramDir + "Logs\\"; }
    // The updater's own working files (the journal, partial downloads).
    std::string Temp(const std::string& AName) const { return FProgramDir + "Temp\\" + AName; }
    // Every working directory made at start: Update\, Backup\, Logs\, Temp\.
    std::vector<std::string> All() const { return {Staged(""), Backup(""), Logs(), Temp("")}; }

    const std::string& ProgramDir() const { return FProgramDir; }

private:
    std::string FProgramDir;
};
