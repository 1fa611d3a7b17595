// Fetches URLs into files with the product's HTTP client, which takes its
// proxy from the Proxy.ini beside this program: one client for all of them,
// so that they may share a kept connection. For the integration tests,
// natively and under Wine.
//
//   netget URL OUTFILE [URL OUTFILE]... [--read-timeout MS] [--open-timeout MS]
//          [--range START] [--if-range VALIDATOR] [--limit BYTES]
//          [--min-speed BYTES MS] [--ca-file PEM]
//
// The options hold for every URL. --ca-file: roots trusted for https://
// instead of the system's (natively only; the Windows build always uses the
// system's store).
//
// Prints a line for each URL, in order: "ok <count> status=<code>
// validator=<validator> range-start=<n> instance=<n>", where count is the
// last work count, or "error: <message>"; exits 0 when all succeeded, else 1.
// The work events are checked on the way: begin once, counts rising to the
// announced total, end once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "uProxyTCPClient.h"
#include "uTls.h"

namespace {

// One GET into AOut; its line printed.
bool Fetch(TIdHTTP& AHttp, const std::string& AUrl, const std::string& AOut)
{
    int begins = 0;
    int ends = 0;
    std::int64_t announced = -1;
    std::int64_t last = 0;
    bool rising = true;
    AHttp.OnWorkBegin = [&](TWorkMode, std::int64_t AMax) {
        ++begins;
        announced = AMax;
    };
    AHttp.OnWork = [&](TWorkMode, std::int64_t ACount) {
        rising = rising && ACount > last;
        last = ACount;
    };
    AHttp.OnWorkEnd = [&](TWorkMode) { ++ends; };
    try {
        platform::OutputFile file(AOut);
        TFileSink sink(file);
        AHttp.Get(AUrl, sink);
        file.Close();
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return false;
    }
    if (begins != 1 || ends != 1 || !rising || (announced != 0 && announced != last)) {
        std::printf("error: work events out of order (begin %d, end %d, announced %lld, last %lld)\n", begins, ends,
                    static_cast<long long>(announced), static_cast<long long>(last));
        return false;
    }
    std::printf("ok %lld status=%d validator=%s range-start=%lld instance=%lld\n", static_cast<long long>(last),
                AHttp.ResponseCode(), AHttp.Response.Validator.c_str(),
                static_cast<long long>(AHttp.Response.RangeStart), static_cast<long long>(AHttp.Response.InstanceLength));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> gets;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) != 0; i += 2) {
        gets.emplace_back(argv[i], argv[i + 1]);
    }
    if (gets.empty()) {
        std::fprintf(stderr, "usage: netget URL OUTFILE [URL OUTFILE]... [--read-timeout MS] [--open-timeout MS] "
                             "[--range START] [--if-range VALIDATOR] [--limit BYTES] [--min-speed BYTES MS] "
                             "[--ca-file PEM]\n");
        return 2;
    }
    // Declared first, ended last: it must outlive the client that uses it.
    TIdIOHandlerSocket direct;
    TProxyIdHTTP http;
    TIdIOHandlerSocket& handler = http.ProxyHandler() != nullptr ? *http.ProxyHandler() : direct;
    http.IOHandler = &handler;
    for (; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--read-timeout") == 0) {
            http.ReadTimeout = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--open-timeout") == 0) {
            http.OpenTimeout = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--range") == 0) {
            http.Request.ContentRangeStart = std::atoll(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--if-range") == 0) {
            http.Request.IfRange = argv[i + 1];
        } else if (std::strcmp(argv[i], "--limit") == 0) {
            http.Request.MaxContentLength = std::atoll(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--min-speed") == 0 && i + 2 < argc) {
            http.MinSpeedBytes = static_cast<unsigned>(std::atoi(argv[i + 1]));
            http.MinSpeedWindowMs = static_cast<unsigned>(std::atoi(argv[i + 2]));
            ++i;
        } else if (std::strcmp(argv[i], "--ca-file") == 0) {
            handler.Tls().CaFile = argv[i + 1];
        }
    }
    bool all = true;
    for (const auto& [url, out] : gets) {
        all = Fetch(http, url, out) && all;
    }
    return all ? 0 : 1;
}
