/*
 * Checks the time helpers: SleepMs and GetTickMs act on whichever clock a ScopedClock installs, a
 * VirtualClock moves virtual time at once and runs actions queued with After by due time, TimedOut
 * measures elapsed time by unsigned difference across the 32-bit wrap, a RealClock is installed by
 * default, and a TaskThread runs tasks by due time and then posting order and drops what is
 * pending once stopped.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/Clock.h"
#include "support/TaskThread.h"

namespace velk {
namespace {

TEST(SleepMs, ZeroAndNegativeCountsReturnWithoutSleeping)
{
    VirtualClock clock(1000);
    // The ScopedClock routes SleepMs and GetTickMs to this virtual clock for the rest of the test.
    ScopedClock installed(clock);
    SleepMs(0);
    SleepMs(-5);
    // A count of zero or below never reaches the clock, so there are no sleep calls and the tick
    // stays at 1000.
    EXPECT_EQ(clock.sleepCalls(), 0u);
    EXPECT_EQ(GetTickMs(), 1000u);
}

TEST(SleepMs, AdvancesVirtualTimeAtOnce)
{
    VirtualClock clock(0);
    ScopedClock installed(clock);
    SleepMs(100);
    EXPECT_EQ(GetTickMs(), 100u);
    EXPECT_EQ(clock.sleptMs(), 100u);
}

TEST(TimedOut, UnsignedDifferenceSurvivesTheWrap)
{
    struct Case {
        uint32_t start, now, timeout;
        bool expired;
    };
    // Expiry needs the elapsed time to be strictly greater than the timeout, so a zero timeout
    // with no time gone is not yet expired; across the wrap, 0x10 - 0xFFFFFF00 in 32 bits is
    // 0x110, or 272 ms.
    const Case cases[] = {
        {100, 2100, 2000, false},                 // exactly the timeout: not yet
        {100, 2101, 2000, true},                  // one more millisecond
        {0xFFFFFF00u, 0x00000010u, 2000, false},  // 272 ms across the wrap
        {0xFFFFFF00u, 0x00000800u, 2000, true},   // 2304 ms across the wrap
        {500, 500, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimedOut(c.start, c.now, c.timeout), c.expired)
            << c.start << " -> " << c.now << " / " << c.timeout;
}

TEST(VirtualClock, TickWrapsPast32Bits)
{
    // 0xFFFFFFFB plus 10 is 0x1_00000005, and 32 bits keep only 5.
    VirtualClock clock(0xFFFFFFFFu - 4);
    clock.Advance(10);
    EXPECT_EQ(clock.NowMs(), 5u);
}

TEST(VirtualClock, ScheduledActionsRunInDueOrderAtTheirTime)
{
    // Starting 16 ms before the wrap puts the due times on both sides of it: +10 gives 0xFFFFFFFA
    // and +30 gives 0x0000000E.
    VirtualClock clock(0xFFFFFFF0u);
    std::vector<std::pair<int, uint32_t>> ran;
    clock.After(30, [&] { ran.emplace_back(3, clock.NowMs()); });
    clock.After(10, [&] { ran.emplace_back(1, clock.NowMs()); });
    clock.After(10, [&] { ran.emplace_back(2, clock.NowMs()); });
    clock.After(0, [&] { ran.emplace_back(0, clock.NowMs()); });  // at once

    clock.Sleep(9);
    // After 9 ms only the zero-delay action has run, because the two 10 ms actions are still 1 ms
    // away.
    ASSERT_EQ(ran.size(), 1u);
    // 9 + 25 = 34 ms in all, which is past the 30 ms action; the two actions due at 10 ms run in
    // posting order, and the clock ends at 0xFFFFFFF0 + 34 = 0x12.
    clock.Sleep(25);
    const std::vector<std::pair<int, uint32_t>> expected = {
        {0, 0xFFFFFFF0u}, {1, 0xFFFFFFFAu}, {2, 0xFFFFFFFAu}, {3, 0x0000000Eu}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(clock.NowMs(), 0x00000012u);
}

TEST(VirtualClock, ActionsMayScheduleFurtherActions)
{
    VirtualClock clock;
    int runs = 0;
    clock.After(5, [&] {
        ++runs;
        // The nested action is due at 5 + 5 = 10, which is within the same Advance(10), so it runs
        // as well.
        clock.After(5, [&] { ++runs; });
    });
    clock.Advance(10);
    EXPECT_EQ(runs, 2);
}

TEST(RealClock, IsInstalledByDefaultAndMonotonic)
{
    // The reference dynamic_cast throws if the installed clock is not a RealClock, and that fails
    // the test.
    RealClock& real = dynamic_cast<RealClock&>(CurrentClock());
    const uint32_t first = real.NowMs();
    SleepMs(2);
    // The cast to uint32_t keeps the elapsed time right even if the tick wraps between the two
    // readings.
    EXPECT_GE(static_cast<uint32_t>(GetTickMs() - first), 2u);
}

// Tasks run by due time, then posting order; once stopped, what is pending
// is dropped and nothing more is taken.
TEST(TaskThread, RunsTasksInDueOrderAndDropsWhatIsLeftWhenStopped)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    // Each task that note makes records its value under the mutex and wakes the waiting test.
    auto note = [&](int value) {
        return [&, value] {
            std::lock_guard lock(mutex);
            order.push_back(value);
            changed.notify_all();
        };
    };
    TaskThread thread;
    thread.Post(30, note(3));
    thread.Post(0, note(1));
    thread.Post(0, note(2));
    // A task due in 60 s is still pending when Stop is called, so it must be dropped.
    thread.Post(60'000, note(99));
    {
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wakeups; 30 s is only an upper bound.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return order.size() == 3; }));
    }
    thread.Stop();
    // A task posted after Stop must not be taken, so 100 must never show up in order.
    thread.Post(0, note(100));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace velk
