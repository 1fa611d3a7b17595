// The thread pump: how waits are sliced and what time counts against their
// limit (fake clock), the work clock that leaves the pump's time out, when
// the data path pumps, the helper thread of a pumped call, and the pump
// inside a file copy.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/files.h"
#include "platform/pump.h"
#include "scratch_dir.h"

using namespace platform;

namespace {

struct FakeTime {
    std::uint64_t now = 1000;
    MsClock Clock()
    {
        return [this] { return now; };
    }
};

// A wait on a fake clock: each slice passes in full unless the awaited
// event comes within it (readyAfter ms of waiting in all; 0: never).
struct FakeWait {
    FakeTime& time;
    unsigned readyAfter;
    std::vector<unsigned> slices;
    unsigned waited = 0;

    bool operator()(unsigned slice)
    {
        slices.push_back(slice);
        if (readyAfter != 0 && waited + slice >= readyAfter) {
            time.now += readyAfter - waited;
            waited = readyAfter;
            return true;
        }
        time.now += slice;
        waited += slice;
        return false;
    }
};

struct WaitCase {
    const char* name;
    unsigned limit;
    unsigned interval;
    unsigned pumpCost;  // ms that each pump run takes (a modal box: long)
    unsigned readyAfter;
    bool ready;
    std::size_t slices;
    std::size_t pumps;
    unsigned left;
};

const WaitCase kWaitCases[] = {
    {"nothing comes: the whole limit in slices", 1000, 50, 0, 0, false, 20, 19, 0},
    {"a modal box in every pump is not counted", 1000, 50, 60000, 0, false, 20, 19, 0},
    {"data after 120 ms of waiting", 1000, 50, 0, 120, true, 3, 2, 880},
    {"data after 120 ms, with long pumps between", 1000, 50, 5000, 120, true, 3, 2, 880},
    {"a limit below one slice", 30, 50, 0, 0, false, 1, 0, 0},
    {"a limit that is not a multiple of the slice", 120, 50, 0, 0, false, 3, 2, 0},
};

}  // namespace

TEST(Pump, WaitsInSlicesAndTakesThePumpsTimeOff)
{
    for (const WaitCase& c : kWaitCases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        std::size_t pumps = 0;
        const ThreadPump pump([&] { ++pumps, time.now += c.pumpCost; }, c.interval, time.Clock());
        FakeWait wait{time, c.readyAfter, {}};
        unsigned left = c.limit;
        EXPECT_EQ(WaitPumped(std::ref(wait), left), c.ready);
        EXPECT_EQ(wait.slices.size(), c.slices);
        for (const unsigned slice : wait.slices) {
            EXPECT_LE(slice, c.interval);
        }
        EXPECT_EQ(pumps, c.pumps);
        EXPECT_EQ(left, c.left);
        // Everything the clock moved is either waiting or pumping.
        EXPECT_EQ(time.now - 1000, wait.waited + pumps * c.pumpCost);
    }
}

TEST(Pump, WithoutAPumpAWaitIsOneWholeWait)
{
    std::vector<unsigned> slices;
    unsigned left = 60000;
    EXPECT_FALSE(WaitPumped(
        [&](unsigned slice) {
            slices.push_back(slice);
            return false;
        },
        left));
    EXPECT_EQ(slices, std::vector<unsigned>{60000});
    EXPECT_FALSE(CanPump());
}

TEST(Pump, RunsInTheDataPathOncePerInterval)
{
    FakeTime time;
    std::vector<std::uint64_t> ran;
    const ThreadPump pump([&] { ran.push_back(time.now); }, 50, time.Clock());
    // Installed at 1000; calls at these times.
    for (const std::uint64_t at : {1010, 1049, 1050, 1060, 1099, 1100, 1101, 1400}) {
        time.now = at;
        PumpIfDue();
    }
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{1050, 1100, 1400}));
}

TEST(Pump, AWaitInsideThePumpDoesNotPumpAgain)
{
    FakeTime time;
    int depth = 0;
    int deepest = 0;
    std::vector<unsigned> innerSlices;
    const ThreadPump pump(
        [&] {
            ++depth;
            deepest = std::max(deepest, depth);
            EXPECT_FALSE(CanPump());
            unsigned left = 300;
            WaitPumped(
                [&](unsigned slice) {
                    innerSlices.push_back(slice);
                    time.now += slice;
                    return false;
                },
                left);
            PumpIfDue();
            --depth;
        },
        50, time.Clock());
    FakeWait outer{time, 0, {}};
    unsigned left = 100;
    WaitPumped(std::ref(outer), left);
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(innerSlices, std::vector<unsigned>{300});
    EXPECT_EQ(outer.slices.size(), 2u);
}

// The work clock stands still while the pump runs (a modal box held open),
// and only then: work done inside the pump sees it go on.
TEST(Pump, TheWorkClockLeavesOutTimeInsideThePump)
{
    FakeTime time;
    std::uint64_t insideWork = 0;
    std::uint64_t insideSteady = 0;
    const ThreadPump pump(
        [&] {
            const std::uint64_t w0 = WorkMs();
            const std::uint64_t s0 = SteadyMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            insideSteady = SteadyMs() - s0;
            insideWork = WorkMs() - w0;
        },
        1, time.Clock());
    const std::uint64_t pumped0 = PumpedMs();
    const std::uint64_t s0 = SteadyMs();
    const std::uint64_t w0 = WorkMs();
    time.now += 1;
    PumpIfDue();
    const std::uint64_t w1 = WorkMs();
    const std::uint64_t s1 = SteadyMs();
    EXPECT_GE(PumpedMs() - pumped0, 40u);
    EXPECT_GE(w1, w0);
    EXPECT_LE((w1 - w0) + (PumpedMs() - pumped0), s1 - s0);
    // Inside the pump the clock runs: the sleep counted in full.
    EXPECT_GE(insideSteady, 40u);
    EXPECT_GE(insideWork, insideSteady);
}

TEST(Pump, TheNextPumpComesBackAfterAScope)
{
    std::vector<int> ran;
    FakeTime time;
    const ThreadPump outer([&] { ran.push_back(1); }, 1, time.Clock());
    {
        const ThreadPump inner([&] { ran.push_back(2); }, 1, time.Clock());
        ++time.now;
        PumpIfDue();
    }
    ++time.now;
    PumpIfDue();
    EXPECT_EQ(ran, (std::vector<int>{2, 1}));
}

TEST(Pump, RunsWorkOnAHelperThreadWhilePumping)
{
    AutoResetEvent release;
    int pumps = 0;
    const ThreadPump pump([&] {
        if (++pumps == 3) {
            release.Set();
        }
    });
    unsigned left = 60000;
    bool onOtherThread = false;
    const auto caller = std::this_thread::get_id();
    // The work can end only once the pump has run three times.
    EXPECT_TRUE(RunPumped(
        [&] {
            onOtherThread = std::this_thread::get_id() != caller;
            release.Wait();
        },
        left));
    EXPECT_GE(pumps, 3);
    EXPECT_TRUE(onOtherThread);
    EXPECT_LT(left, 60000u);
}

TEST(Pump, AFailureOfPumpedWorkReachesTheCaller)
{
    const ThreadPump pump([] {});
    unsigned left = 60000;
    EXPECT_THROW(RunPumped([] { throw std::runtime_error("lookup failed"); }, left), std::runtime_error);
}

TEST(Pump, PumpedWorkThatOutlastsItsLimitIsLeftBehind)
{
    const auto release = std::make_shared<AutoResetEvent>();
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        const ThreadPump pump([] {});
        unsigned left = 120;
        EXPECT_FALSE(RunPumped(
            [release, finished] {
                release->Wait();
                *finished = true;
            },
            left));
        EXPECT_EQ(left, 0u);
    }
    // The work still owns what it uses and ends on its own.
    release->Set();
    for (int i = 0; i < 500 && !*finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(finished->load());
}

TEST(Pump, ACopyPumpsBetweenItsPieces)
{
    ScratchDir dir;
    std::string big(4 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 4096);
    }
    WriteFileBytes(dir / "src.bin", big);
    // A clock that moves with every look: every chance to pump is taken.
    std::uint64_t ticks = 0;
    int pumps = 0;
    {
        const ThreadPump pump([&] { ++pumps; }, 1, [&] { return ++ticks; });
        ASSERT_TRUE(CopyFileOver(dir / "src.bin", dir / "dst.bin"));
    }
    EXPECT_GE(pumps, 2);
    EXPECT_TRUE(ReadFileBytes(dir / "dst.bin") == big);
}

TEST(Pump, AFailingPumpEndsTheCopyAndLeavesTheTargetWhole)
{
    ScratchDir dir;
    WriteFileBytes(dir / "src.bin", std::string(8 << 20, 'n'));
    WriteFileBytes(dir / "dst.bin", "old");
    std::uint64_t ticks = 0;
    {
        const ThreadPump pump([] { throw std::runtime_error("from a window"); }, 1, [&] { return ++ticks; });
        EXPECT_THROW(CopyFileOver(dir / "src.bin", dir / "dst.bin"), std::runtime_error);
    }
    EXPECT_TRUE(ReadFileBytes(dir / "dst.bin") == "old");
    EXPECT_EQ(DirectoryNames(dir.Path()), (std::vector<std::string>{"dst.bin", "src.bin"}));
}
