// The command line of update-publish.
#pragma once
#include <ostream>
#include <string>
#include <vector>

// AArgs: the arguments after the program name, UTF-8. Returns the exit code:
// make: 0 written, 2 refused or failed; check: 0 every file matches, 1 some
// differ or are missing, 2 an error; 2 for a wrong command line.
int RunPublishCli(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr);

extern const char* const kPublishHelp;
