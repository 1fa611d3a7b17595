// When a failed transfer is tried again. A connection refused, reset or cut
// in the middle of the body, a time-out and a 502/503/504 answer may pass;
// every other failure (another status, a digest that does not match, a
// proxy's refusal, a refused certificate, a file that cannot be written)
// would fail the same way again and ends the file at once.
//
// Bounds: at most 3 more attempts of one file, of them at most one after a
// time-out (each costs a whole minute of waiting for the peer); at most 8
// more attempts in one run; pauses of 1, 2 and 4 s before a file's first,
// second and third retry, and never more than 15 s of pauses in one run.
#pragma once
#include <exception>
#include <optional>

enum class TTransferFault {
    Final,     // no other attempt
    Passing,   // refused, reset, cut, a busy or failing gateway
    TimedOut,  // the peer let the time allowed pass
};

TTransferFault FaultOf(const std::exception& AError);

class TRetryBudget {
public:
    static constexpr int kRetriesPerFile = 3;
    static constexpr int kTimeOutRetriesPerFile = 1;
    static constexpr int kRetriesPerRun = 8;
    static constexpr unsigned kPausesMs[kRetriesPerFile] = {1000, 2000, 4000};
    static constexpr unsigned kRunPauseMs = 15000;

    // A new file: its own counts start again, the run's go on.
    void StartFile()
    {
        FFileRetries = 0;
        FFileTimeOuts = 0;
    }
    // The pause before the next attempt after AFault, counted as spent;
    // none when there is to be no other attempt.
    std::optional<unsigned> Next(TTransferFault AFault)
    {
        if (AFault == TTransferFault::Final || FFileRetries >= kRetriesPerFile || FRunRetries >= kRetriesPerRun ||
            (AFault == TTransferFault::TimedOut && FFileTimeOuts >= kTimeOutRetriesPerFile)) {
            return std::nullopt;
        }
        const unsigned pause = kPausesMs[FFileRetries];
        if (FRunPausedMs + pause > kRunPauseMs) {
            return std::nullopt;
        }
        ++FFileRetries;
        ++FRunRetries;
        FRunPausedMs += pause;
        if (AFault == TTransferFault::TimedOut) {
            ++FFileTimeOuts;
        }
        return pause;
    }
    int FileRetries() const { return FFileRetries; }
    int RunRetries() const { return FRunRetries; }
    unsigned RunPausedMs() const { return FRunPausedMs; }

private:
    int FFileRetries = 0;
    int FFileTimeOuts = 0;
    int FRunRetries = 0;
    unsigned FRunPausedMs = 0;
};
