// Digests of many files at once, on several threads: the update check
// digests every staged copy, the publisher's tool every file of a release.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Calls AWork(k) once for each k below ACount, on up to AThreads threads
// (the calling one among them), handing out the indices in increasing order.
// Hands out no more once AWork returns false or throws; the first exception
// is rethrown here after every thread has ended.
void RunParallel(std::size_t ACount, unsigned AThreads, const std::function<bool(std::size_t)>& AWork);

// MD5 digests of the files, in the order given, as 32 upper-case hexadecimal
// digits; "" for a path where no file exists. A file that exists but cannot
// be read is digested as empty content.
std::vector<std::string> DigestFiles(const std::vector<std::string>& APaths, unsigned AThreads);

// SHA-256 digests of the files, the same way: "" where no file exists; a
// file that cannot be read gives the error's text, which matches no digest.
std::vector<std::string> DigestFilesSha256(const std::vector<std::string>& APaths, unsigned AThreads);
