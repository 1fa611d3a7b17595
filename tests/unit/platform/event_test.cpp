/*
 * Tests AutoResetEvent. A Set is kept until one wait consumes it, repeated Sets do not add up, an
 * event can start set, and WaitFor(0) polls without blocking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/event.h"

using platform::AutoResetEvent;

TEST(AutoResetEvent, SetBeforeWaitIsKeptAndResetByTheWait)
{
    AutoResetEvent ev;
    EXPECT_FALSE(ev.WaitFor(0));
    ev.Set();
    EXPECT_TRUE(ev.WaitFor(0));
    EXPECT_FALSE(ev.WaitFor(0)) << "auto-reset: one wait consumes the event";
}

TEST(AutoResetEvent, SeveralSetsWithoutAWaitCountOnce)
{
    AutoResetEvent ev;
    ev.Set();
    ev.Set();
    ev.Set();
    EXPECT_TRUE(ev.WaitFor(0));
    EXPECT_FALSE(ev.WaitFor(0));
}

TEST(AutoResetEvent, CreatedSetReleasesTheFirstWait)
{
    AutoResetEvent ev(true);
    EXPECT_TRUE(ev.WaitFor(0));
    EXPECT_FALSE(ev.WaitFor(0));
}

TEST(AutoResetEvent, ReleasesAWaiterOnAnotherThread)
{
    AutoResetEvent go;
    AutoResetEvent back;
    std::atomic<int> rounds{0};
    std::thread t([&] {
        for (int i = 0; i < 100; ++i) {
            go.Wait();
            ++rounds;
            back.Set();
        }
    });
    // The two events form a strict handshake. The main thread reads rounds only after back is set,
    // so it sees exactly i + 1 each round.
    for (int i = 0; i < 100; ++i) {
        go.Set();
        back.Wait();
        EXPECT_EQ(rounds.load(), i + 1);
    }
    t.join();
}
