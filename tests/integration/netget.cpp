// Fetches one URL into a file with the product's HTTP client, which takes its
// proxy from the Proxy.ini beside this program. For the integration tests,
// natively and under Wine.
//
//   netget URL OUTFILE [--read-timeout MS] [--range START] [--ca-file PEM]
//
// --ca-file: roots trusted for https:// instead of the system's (natively
// only; the Windows build always uses the system's store).
//
// Prints "ok <bytes>" and exits 0, or "error: <message>" and exits 1. The work
// events are checked on the way: begin once, counts rising to the size, end
// once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "uProxyTCPClient.h"
#include "uTls.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: netget URL OUTFILE [--read-timeout MS] [--range START] [--ca-file PEM]\n");
        return 2;
    }
    TProxyIdHTTP http;
    TIdIOHandlerSocket direct;
    TIdIOHandlerSocket& handler = http.ProxyHandler() != nullptr ? *http.ProxyHandler() : direct;
    http.IOHandler = &handler;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--read-timeout") == 0) {
            http.ReadTimeout = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--range") == 0) {
            http.Request.ContentRangeStart = std::atoll(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--ca-file") == 0) {
            handler.Tls().CaFile = argv[i + 1];
        }
    }
    int begins = 0;
    int ends = 0;
    std::int64_t announced = -1;
    std::int64_t last = 0;
    bool rising = true;
    http.OnWorkBegin = [&](TWorkMode, std::int64_t AMax) {
        ++begins;
        announced = AMax;
    };
    http.OnWork = [&](TWorkMode, std::int64_t ACount) {
        rising = rising && ACount > last;
        last = ACount;
    };
    http.OnWorkEnd = [&](TWorkMode) { ++ends; };
    try {
        platform::OutputFile file(argv[2]);
        TFileSink sink(file);
        http.Get(argv[1], sink);
        file.Close();
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
    if (begins != 1 || ends != 1 || !rising || (announced != 0 && announced != last)) {
        std::printf("error: work events out of order (begin %d, end %d, announced %lld, last %lld)\n", begins, ends,
                    static_cast<long long>(announced), static_cast<long long>(last));
        return 1;
    }
    std::printf("ok %lld\n", static_cast<long long>(last));
    return 0;
}
