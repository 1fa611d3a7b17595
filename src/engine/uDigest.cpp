/*
 * Fans file digesting out over threads. RunParallel shares one atomic index counter between the
 * calling thread and its helpers, so each index goes to exactly one thread. The two digest
 * functions size their result vector first, and each index writes only its own slot, so threads
 * never write the same element. Order of results follows the order of paths, whatever order the
 * threads finish in.
 */
#include "uDigest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/md5.h"
#include "platform/sha256.h"

void RunParallel(std::size_t ACount, unsigned AThreads, const std::function<bool(std::size_t)>& AWork)
{
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto work = [&] {
        try {
            // The stop flag is checked before fetch_add, so once a stop is seen no further index
            // is taken; indices other threads already hold still finish.
            for (std::size_t k; !stop && (k = next.fetch_add(1)) < ACount;) {
                if (!AWork(k)) {
                    stop = true;
                }
            }
        } catch (...) {
            stop = true;
            const std::lock_guard<std::mutex> lock(errorMutex);
            // Only the first exception is kept; any later ones are dropped.
            if (!error) {
                error = std::current_exception();
            }
        }
    };
    // Example: AThreads 0 becomes 1; ACount 3 with AThreads 8 gives 3 threads; ACount 0 gives 1,
    // the caller alone, which finds no index.
    const std::size_t threads = std::min<std::size_t>(std::max(1u, AThreads), std::max<std::size_t>(ACount, 1));
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(work);
    }
    // The caller is one of the workers, which is why only threads - 1 helpers are started.
    work();
    for (std::thread& t : helpers) {
        t.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

std::vector<std::string> DigestFiles(const std::vector<std::string>& APaths, unsigned AThreads)
{
    std::vector<std::string> digests(APaths.size());
    RunParallel(APaths.size(), AThreads, [&](std::size_t i) {
        if (platform::FileExists(APaths[i])) {
            digests[i] = platform::Md5OfFile(APaths[i]);
        }
        return true;
    });
    return digests;
}

std::vector<std::string> DigestFilesSha256(const std::vector<std::string>& APaths, unsigned AThreads)
{
    std::vector<std::string> digests(APaths.size());
    RunParallel(APaths.size(), AThreads, [&](std::size_t i) {
        if (platform::FileExists(APaths[i])) {
            try {
                digests[i] = platform::HexOf(platform::Sha256OfFile(APaths[i]));
            } catch (const platform::OsError& e) {
                // The error text fills the slot instead of the digest, so one unreadable file does
                // not stop the others.
                digests[i] = e.what();
            }
        }
        return true;
    });
    return digests;
}
