// Download throughput of the product's HTTP client next to curl over the same
// path in the same run: directly, through a SOCKS 5 proxy and through a
// CONNECT tunnel, and over TLS; and the client's peak resident memory. Each download runs
// in a child process of its own, so that its peak memory is its own.
//
// The peers come from the environment (tests/bench/net_peers.sh sets them):
//   NET_BENCH_URL      the file to fetch (required)
//   NET_BENCH_SOCKS5   host:port of a SOCKS 5 proxy without authentication
//   NET_BENCH_CONNECT  host:port of an HTTP proxy that allows CONNECT
//   NET_BENCH_HTTPS_URL the same file over TLS, and NET_BENCH_CA the PEM file
//                      of the CA that signed the server's certificate
//   NET_BENCH_ROUNDS   rounds per path, best time kept (3)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "HttpProxyIOHandler.h"
#include "uHttpClient.h"
#include "uTls.h"

namespace {

struct TPath {
    std::string Name;
    TSocksVersion Version = svNoSocks;
    bool Tunnel = false;
    bool Tls = false;  // the https:// URL, the CA trusted on both sides
    std::string ProxyHost;
    int ProxyPort = 0;
};

struct TRun {
    bool Ok = false;
    double Seconds = 0;
    long PeakKiB = 0;
};

double Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class TCountingSink : public TDataSink {
public:
    void Write(const void*, std::size_t ASize) override { Bytes += ASize; }
    std::uint64_t Bytes = 0;
};

// Runs the body in a child process; its time and peak resident memory.
template <class Body>
TRun InChild(Body ABody)
{
    TRun run;
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(ABody());
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.Seconds = Now() - start;
    run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.PeakKiB = usage.ru_maxrss;
    return run;
}

std::string CaFile()
{
    const char* ca = std::getenv("NET_BENCH_CA");
    return ca != nullptr ? ca : "";
}

TRun Ours(const TPath& APath, const std::string& AUrl)
{
    return InChild([&]() -> int {
        TIdHTTP http;
        TIdSocksInfo socks;
        socks.Host = APath.ProxyHost;
        socks.Port = APath.ProxyPort;
        socks.Version = APath.Version;
        TIdIOHandlerSocket plain;
        THttpProxyIOHandler tunnel;
        TIdIOHandlerSocket& handler = APath.Tunnel ? tunnel : plain;
        if (!APath.ProxyHost.empty()) {
            handler.SocksInfo = &socks;
        }
        if (APath.Tls) {
            handler.Tls().CaFile = CaFile();
        }
        http.IOHandler = &handler;
        TCountingSink sink;
        try {
            http.Get(AUrl, sink);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "net_bench: %s: %s\n", APath.Name.c_str(), e.what());
            return 1;
        }
        return sink.Bytes > 0 ? 0 : 1;
    });
}

TRun Curl(const TPath& APath, const std::string& AUrl)
{
    return InChild([&]() -> int {
        std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null"};
        const std::string proxy = APath.ProxyHost + ":" + std::to_string(APath.ProxyPort);
        if (APath.ProxyHost.empty()) {
            args.insert(args.end(), {"--noproxy", "*"});
        } else if (APath.Tunnel) {
            args.insert(args.end(), {"--proxytunnel", "--proxy", "http://" + proxy});
        } else {
            args.insert(args.end(), {"--socks5", proxy});
        }
        if (APath.Tls) {
            args.insert(args.end(), {"--cacert", CaFile()});
        }
        args.push_back(AUrl);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execvp("curl", argv.data());
        return 127;
    });
}

bool SplitHostPort(const char* AText, std::string& AHost, int& APort)
{
    const std::string text = AText;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    AHost = text.substr(0, colon);
    APort = std::atoi(text.c_str() + colon + 1);
    return !AHost.empty() && APort > 0;
}

}  // namespace

int main()
{
    const char* url = std::getenv("NET_BENCH_URL");
    if (url == nullptr || *url == '\0') {
        std::fprintf(stderr, "net_bench: NET_BENCH_URL is not set (tests/bench/run.sh net_bench sets up the peers)\n");
        return 2;
    }
    const int rounds = std::getenv("NET_BENCH_ROUNDS") ? std::atoi(std::getenv("NET_BENCH_ROUNDS")) : 3;

    TPath direct;
    direct.Name = "direct";
    std::vector<TPath> paths{direct};
    TPath socks;
    socks.Name = "socks5";
    socks.Version = svSocks5;
    if (const char* s = std::getenv("NET_BENCH_SOCKS5"); s != nullptr && SplitHostPort(s, socks.ProxyHost, socks.ProxyPort)) {
        paths.push_back(socks);
    }
    TPath tunnel;
    tunnel.Name = "connect";
    tunnel.Tunnel = true;
    if (const char* s = std::getenv("NET_BENCH_CONNECT"); s != nullptr && SplitHostPort(s, tunnel.ProxyHost, tunnel.ProxyPort)) {
        paths.push_back(tunnel);
    }

    const char* httpsUrl = std::getenv("NET_BENCH_HTTPS_URL");
    TPath tls;
    tls.Name = "https";
    tls.Tls = true;
    if (httpsUrl != nullptr && *httpsUrl != '\0') {
        paths.push_back(tls);
    }

    // The size, for MB/s: one plain fetch first, which also warms the cache.
    TCountingSink sizeProbe;
    try {
        TIdHTTP http;
        http.Get(url, sizeProbe);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "net_bench: %s\n", e.what());
        return 1;
    }
    const double mb = static_cast<double>(sizeProbe.Bytes) / 1e6;
    std::printf("net_bench: %s, %.0f MB, best of %d rounds each\n", url, mb, rounds);
    std::printf("%-8s %12s %12s %8s %14s\n", "path", "ours MB/s", "curl MB/s", "ratio", "our peak RSS");

    int status = 0;
    for (const TPath& path : paths) {
        TRun bestOurs;
        TRun bestCurl;
        long peak = 0;
        for (int i = 0; i < rounds; ++i) {
            const std::string pathUrl = path.Tls ? httpsUrl : url;
            const TRun ours = Ours(path, pathUrl);
            const TRun curl = Curl(path, pathUrl);
            if (!ours.Ok || !curl.Ok) {
                std::printf("%-8s failed (ours %s, curl %s)\n", path.Name.c_str(), ours.Ok ? "ok" : "failed",
                            curl.Ok ? "ok" : "failed");
                status = 1;
                break;
            }
            if (!bestOurs.Ok || ours.Seconds < bestOurs.Seconds) {
                bestOurs = ours;
            }
            if (!bestCurl.Ok || curl.Seconds < bestCurl.Seconds) {
                bestCurl = curl;
            }
            peak = ours.PeakKiB > peak ? ours.PeakKiB : peak;
        }
        if (bestOurs.Ok && bestCurl.Ok) {
            std::printf("%-8s %12.0f %12.0f %8.2f %10.1f MiB\n", path.Name.c_str(), mb / bestOurs.Seconds,
                        mb / bestCurl.Seconds, bestCurl.Seconds / bestOurs.Seconds, static_cast<double>(peak) / 1024.0);
        }
    }
    return status;
}
