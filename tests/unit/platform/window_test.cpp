/*
 * Tests the hidden-window message layer. HiddenWindow routes messages to a handler; SendMsg runs
 * the handler at once and returns its result, while PostMsg queues the message for the main
 * thread's loop. RunOnMainThread carries a call from a worker to the main thread and back. The
 * fixture calls InitMainThread on the test thread and drains its queue, and OnWorker blocks a
 * worker on the main thread while that thread pumps. The cases cover destroyed windows,
 * self-destruction, exceptions reaching the sender or the loop, and serving cross-thread calls
 * while posts stay queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/window.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace platform;

namespace {

// A message number in the user range, clear of system messages such as WM_NULL, which never reach
// a handler.
constexpr unsigned kMsg = kWmUser + 100;

class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitMainThread();
        ProcessMessages();  // nothing left over from an earlier test
    }
    // Runs body on a worker while the main thread pumps until it is done.
    void OnWorker(const std::function<void()>& body)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            body();
            done = true;
        });
        // The main thread must pump here, or the worker's RunOnMainThread or cross-thread SendMsg
        // would never complete. If the limit passes first, finished is false, but join still waits
        // for the worker.
        const bool finished = PumpMessagesUntil([&] { return done.load(); }, 20000);
        // The worker is joined before returning, so the locals its body captured by reference
        // outlive it.
        t.join();
        EXPECT_TRUE(finished);
    }
};

// One handler call as recorded, so that arguments and order can be checked after the fact.
struct Seen {
    unsigned msg;
    WParam w;
    LParam l;
};

}  // namespace

// A negative LParam must reach the handler unchanged, and the handler's 77 must come back as
// SendMsg's result.
TEST_F(Window, SendRunsTheHandlerAtOnceAndReturnsItsResult)
{
    std::vector<Seen> seen;
    HiddenWindow w([&](unsigned m, WParam wp, LParam lp) -> LResult {
        seen.push_back({m, wp, lp});
        return 77;
    });
    ASSERT_NE(w.Handle(), 0u);
    EXPECT_EQ(SendMsg(w.Handle(), kMsg, 5, -6), 77);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, kMsg);
    EXPECT_EQ(seen[0].w, 5u);
    EXPECT_EQ(seen[0].l, -6);
}

// WM_NULL is answered without calling the handler, so the send yields 0 and calls stays 0. The
// kWmUser send then returns 1, which shows the handler was live all along.
TEST_F(Window, SystemMessagesDoNotReachTheHandler)
{
    int calls = 0;
    HiddenWindow w([&](unsigned, WParam, LParam) -> LResult { return ++calls; });
    EXPECT_EQ(SendMsg(w.Handle(), 0 /* WM_NULL */, 0, 0), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(SendMsg(w.Handle(), kWmUser, 0, 0), 1);
}

// gone keeps the handle after its window is destroyed. Sending to it or to 0 returns 0 and posting
// fails, and the final ProcessMessages confirms that nothing was queued for later.
TEST_F(Window, NoWindowOrAGoneOneGetsNothing)
{
    int calls = 0;
    Hwnd gone;
    {
        HiddenWindow w([&](unsigned, WParam, LParam) -> LResult { return ++calls; });
        gone = w.Handle();
    }
    for (Hwnd h : {Hwnd{0}, gone}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(SendMsg(h, kMsg, 0, 0), 0);
        EXPECT_FALSE(PostMsg(h, kMsg, 0, 0));
    }
    ProcessMessages();
    EXPECT_EQ(calls, 0);
}

// Posts are not handled until ProcessMessages runs, and they come out in posting order, wparam 1,
// 2, 3.
TEST_F(Window, PostedMessagesWaitForTheLoopAndKeepTheirOrder)
{
    std::vector<Seen> seen;
    HiddenWindow w([&](unsigned m, WParam wp, LParam lp) -> LResult {
        seen.push_back({m, wp, lp});
        return 0;
    });
    for (WParam i = 1; i <= 3; ++i) {
        EXPECT_TRUE(PostMsg(w.Handle(), kMsg, i, 0));
    }
    EXPECT_TRUE(seen.empty());
    ProcessMessages();
    ASSERT_EQ(seen.size(), 3u);
    for (WParam i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].w, i + 1);
    }
}

// The post succeeds while the window exists, but destroying the window before the loop runs must
// discard the post.
TEST_F(Window, APostToAWindowDestroyedBeforeDispatchIsDropped)
{
    int calls = 0;
    auto w = std::make_unique<HiddenWindow>([&](unsigned, WParam, LParam) -> LResult { return ++calls; });
    EXPECT_TRUE(PostMsg(w->Handle(), kMsg, 0, 0));
    w.reset();
    ProcessMessages();
    EXPECT_EQ(calls, 0);
}

// The handler destroys its own window mid-call. The count is a shared_ptr copied into the lambda
// so the test can read it after the handler is gone. The second send goes to the now stale handle,
// returns 0 and calls nothing.
TEST_F(Window, AWindowMayDestroyItselfInItsOwnHandler)
{
    std::unique_ptr<HiddenWindow> w;
    auto count = std::make_shared<int>(0);
    w = std::make_unique<HiddenWindow>([&w, count](unsigned, WParam, LParam) -> LResult {
        w.reset();
        // The captures must still be alive here.
        return ++*count;
    });
    const Hwnd h = w->Handle();
    EXPECT_EQ(SendMsg(h, kMsg, 0, 0), 1);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(SendMsg(h, kMsg, 0, 0), 0);
    EXPECT_EQ(*count, 1);
}

// after is set only once RunOnMainThread returns, so seeing 1 shows that the worker waited. ranOn
// matches the test thread because OnWorker pumps on it.
TEST_F(Window, RunOnMainThreadFromAWorkerRunsThereAndWaits)
{
    std::thread::id ranOn;
    bool sawMain = false;
    int after = 0;
    OnWorker([&] {
        RunOnMainThread([&] {
            ranOn = std::this_thread::get_id();
            sawMain = IsMainThread();
        });
        after = 1;  // only once the call has returned
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(sawMain);
    EXPECT_EQ(after, 1);
}

// An exception thrown on the main thread is rethrown in the waiting worker, with its type and
// message intact.
TEST_F(Window, RunOnMainThreadRethrowsInTheWorker)
{
    std::string caught;
    OnWorker([&] {
        try {
            RunOnMainThread([] { throw std::runtime_error("from main"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ(caught, "from main");
}

// Called on the main thread itself, the function runs inline and its exception escapes directly.
TEST_F(Window, RunOnMainThreadOnTheMainThreadRunsAtOnce)
{
    int ran = 0;
    RunOnMainThread([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_THROW(RunOnMainThread([] { throw std::logic_error("x"); }), std::logic_error);
}

// The send from a worker runs its handler on the main thread; the handler returns wp * 2, so 21
// comes back as 42.
TEST_F(Window, SendFromAWorkerRunsTheHandlerOnTheMainThread)
{
    bool onMain = false;
    HiddenWindow w([&](unsigned, WParam wp, LParam) -> LResult {
        onMain = IsMainThread();
        return static_cast<LResult>(wp * 2);
    });
    LResult r = 0;
    OnWorker([&] { r = SendMsg(w.Handle(), kMsg, 21, 0); });
    EXPECT_EQ(r, 42);
    EXPECT_TRUE(onMain);
}

// ServeMainThreadCallsUntil runs only cross-thread calls. The worker's RunOnMainThread completes,
// yet the earlier post stays queued, with posted at 0, until ProcessMessages handles it.
TEST_F(Window, ServingMainThreadCallsLeavesPostedMessagesQueued)
{
    int posted = 0;
    HiddenWindow w([&](unsigned, WParam, LParam) -> LResult { return ++posted; });
    ASSERT_TRUE(PostMsg(w.Handle(), kMsg, 0, 0));
    std::atomic<bool> done{false};
    int ran = 0;
    std::thread t([&] {
        RunOnMainThread([&] { ++ran; });
        done = true;
    });
    const bool served = ServeMainThreadCallsUntil([&] { return done.load(); },
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(20));
    t.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(posted, 0);
    ProcessMessages();
    EXPECT_EQ(posted, 1);
}

// A condition that is true from the start succeeds even with a limit of 0. A false one yields
// false once the limit or an already-reached deadline passes.
TEST_F(Window, PumpWithALimitReportsAConditionThatNeverCameTrue)
{
    EXPECT_FALSE(PumpMessagesUntil([] { return false; }, 30));
    EXPECT_TRUE(PumpMessagesUntil([] { return true; }, 0));
    EXPECT_FALSE(ServeMainThreadCallsUntil([] { return false; }, std::chrono::steady_clock::now()));
}

// An exception from a sent message reaches the sender. One from a posted message escapes
// ProcessMessages once, and the following ProcessMessages call then runs without it.
TEST_F(Window, AnExceptionOfAHandlerReachesTheSenderOrTheLoop)
{
    HiddenWindow w([](unsigned, WParam wp, LParam) -> LResult {
        throw std::runtime_error("handler " + std::to_string(wp));
    });
    try {
        SendMsg(w.Handle(), kMsg, 1, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handler 1");
    }
    ASSERT_TRUE(PostMsg(w.Handle(), kMsg, 2, 0));
    try {
        ProcessMessages();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handler 2");
    }
    EXPECT_NO_THROW(ProcessMessages()) << "reported once";
}

#ifdef _WIN32
// The second call posts WM_QUIT with code 7. That call can only be made after this loop has served
// the first call, so reaching quit proves that both calls were served.
TEST_F(Window, AnyMessageLoopOfTheMainThreadServesRunOnMainThread)
{
    // A plain GetMessage loop stands for the loops of modal dialogs and
    // message boxes, which the layer does not own.
    bool ranOnMain = false;
    std::thread t([&] {
        RunOnMainThread([&] { ranOnMain = IsMainThread(); });
        RunOnMainThread([] { PostQuitMessage(7); });
    });
    MSG m;
    int quitCode = -1;
    while (true) {
        const BOOL r = GetMessageW(&m, nullptr, 0, 0);
        // GetMessageW returns 0 for WM_QUIT, whose wParam carries the code that PostQuitMessage
        // gave.
        if (r == 0) {
            quitCode = static_cast<int>(m.wParam);
            break;
        }
        // A negative result is an error of GetMessageW itself; the loop ends so the test fails
        // instead of spinning.
        if (r < 0) {
            break;
        }
        DispatchMessageW(&m);
    }
    t.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(quitCode, 7);
}
#endif
