// update-publish: the publisher's tool (see uPublishCli.cpp for its usage).
#include <iostream>
#include <string>
#include <vector>

#include "platform/scope_exit.h"
#include "uPublishCli.h"
#include "uToolPlatform.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args = CommandLineArguments(argc, argv);
    // The tool speaks UTF-8 inside; the console shows it as such while it runs.
    const unsigned console = SetUtf8Console();
    const platform::ScopeExit restore([console] { RestoreConsole(console); });
    const int code = RunPublishCli(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
