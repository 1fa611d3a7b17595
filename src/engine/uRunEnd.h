// How a run ends before its normal end. Deep code throws; only the run's
// boundary (RunBounded) ends the process, so that every way out passes one
// place.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>

// The application title; also the caption of the box that reports an error
// which escaped the run.
inline constexpr char ApplicationTitle[] = "自动升级";

// A condition the update cannot go on after: a configuration without a
// download URL, a file of the update that could not be downloaded or
// written. Its text says so to the user; where the condition calls for it,
// it has been logged and traced before.
class TUpdateAbort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An end without a box: nothing to update, a list that cannot be had, the
// restart after a self-replacement, the user's no to closing the client.
// No std::exception, so that no handler of errors takes it for one.
struct TRunEnd {
    std::uint32_t ExitCode;
};

// A TRunEnd with the instance handle as exit code, the code of every early
// end but the user's no.
TRunEnd RunEndedEarly();

// Ends the process at once for what escaped the run: a TRunEnd with its
// code; a TUpdateAbort in the error box, any other error in a box captioned
// with the application title, each with the instance handle as exit code.
// Anything else (a test's stand-in for the end) goes on its way.
[[noreturn]] void EndRun(const std::exception_ptr& AEnd);

// The run's boundary: runs ARun and ends the process with whatever escapes
// it (EndRun). The program entry runs the update inside it; tests do the
// same.
void RunBounded(const std::function<void()>& ARun);
