// A fresh directory for one test, removed with everything in it afterwards.
#pragma once
#include <string>
#include <vector>

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // The directory, ending with the platform's separator.
    const std::string& Path() const { return path_; }
    // Path() + name.
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// Whole content of a file ("" when it cannot be read) and writing one.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// Sets or clears the read-only state (Windows attribute, owner write bit natively).
void SetReadOnly(const std::string& path, bool readOnly);
// Names of the entries of a directory, sorted.
std::vector<std::string> DirectoryNames(const std::string& dir);
