// The test seams that both builds honour: debug sink, message-box responder,
// exit hook; and the work that runs before an immediate end.
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/debug.h"
#include "platform/process.h"
#include "platform/scope_exit.h"

namespace platform {

namespace {

std::mutex g_seamMutex;
std::shared_ptr<const DebugSink> g_sink;
std::shared_ptr<const MessageBoxResponder> g_responder;
std::shared_ptr<const ExitHook> g_exitHook;

// Copied under the lock and called outside it: a seam may itself trace.
template <typename T>
std::shared_ptr<const T> Load(const std::shared_ptr<const T>& slot)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    return slot;
}

template <typename T>
void Store(std::shared_ptr<const T>& slot, T value)
{
    std::shared_ptr<const T> next;
    if (value) {
        next = std::make_shared<const T>(std::move(value));
    }
    std::lock_guard<std::mutex> lock(g_seamMutex);
    slot.swap(next);
}

struct ExitWork {
    std::uint64_t id;
    std::shared_ptr<BeforeExit::Fn> fn;
};

// Recursive: a registration may be dropped from inside its own work.
std::recursive_mutex g_exitMutex;
std::vector<ExitWork> g_exitWork;
std::uint64_t g_nextExitId = 1;
thread_local bool t_inExitWork = false;

}  // namespace

void SetDebugSink(DebugSink sink) { Store(g_sink, std::move(sink)); }
void SetMessageBoxResponder(MessageBoxResponder responder) { Store(g_responder, std::move(responder)); }
void SetExitHook(ExitHook hook) { Store(g_exitHook, std::move(hook)); }

namespace detail {

bool DeliverToDebugSink(const std::string& line)
{
    const auto sink = Load(g_sink);
    if (!sink) {
        return false;
    }
    (*sink)(line);
    return true;
}

bool AskMessageBoxResponder(const MessageBoxCall& call, int& answer)
{
    const auto responder = Load(g_responder);
    if (!responder) {
        return false;
    }
    answer = (*responder)(call);
    return true;
}

void RunExitHook(std::uint32_t code)
{
    if (const auto hook = Load(g_exitHook)) {
        (*hook)(code);
    }
}

}  // namespace detail

BeforeExit::BeforeExit(Fn fn)
{
    std::lock_guard<std::recursive_mutex> lock(g_exitMutex);
    id_ = g_nextExitId++;
    g_exitWork.push_back({id_, std::make_shared<Fn>(std::move(fn))});
}

BeforeExit::~BeforeExit()
{
    // Taking the lock waits for a run of the work in progress on another thread.
    std::lock_guard<std::recursive_mutex> lock(g_exitMutex);
    std::erase_if(g_exitWork, [this](const ExitWork& w) { return w.id == id_; });
}

void RunBeforeExitWork()
{
    if (t_inExitWork) {
        return;  // an end requested from inside the work itself
    }
    t_inExitWork = true;
    const ScopeExit leave([] { t_inExitWork = false; });
    const auto deadline = std::chrono::steady_clock::now() + kBeforeExitBudget;
    std::lock_guard<std::recursive_mutex> lock(g_exitMutex);
    const std::vector<ExitWork> work = g_exitWork;
    for (const ExitWork& w : work) {
        try {
            (*w.fn)(deadline);
        } catch (...) {
            // The process is ending; nothing can be done about it here.
        }
    }
}

void ExitProcessNow(std::uint32_t code)
{
    RunBeforeExitWork();
    detail::RunExitHook(code);
    detail::SystemExit(code);
}

}  // namespace platform
