// The engine and driver of Update.exe built natively: a run of this program
// is a run of Update with the same command line, in the directory of this
// executable (its program directory). tests/bench/transfer_peers.sh copies it
// into each program directory and times it next to curl and to Update.exe
// under Wine; run alone it only says so.
#include <cstdio>

#include "platform/process.h"
#include "uDM.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "transfer_bench: Update's command line expected (tests/bench/run.sh transfer_bench runs it)\n");
        return 2;
    }
    platform::SetArgs(argc, argv);
    return RunApplication();
}
