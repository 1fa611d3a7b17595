// update-publish: the publisher's tool (see uPublishCli.cpp for its usage).
#include <iostream>
#include <string>
#include <vector>

#include "uPublishCli.h"
#include "uToolPlatform.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args = CommandLineArguments(argc, argv);
    const TUtf8Console console;
    const int code = RunPublishCli(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
