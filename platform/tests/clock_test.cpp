// The settable clock: a manual clock's waits end only when the test moves time, ready descriptors
// still end a Poll at once, and a Ticker counts whole periods.
#include "platform/clock.h"

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nobrix::platform {
namespace {

using std::chrono::milliseconds;

// A sleep of 1000 ms on the manual clock ends only when Advance reaches it, never by waiting.
TEST(ManualClockTest, SleepEndsWhenTimeIsAdvancedPastIt) {
    ManualClock clock;
    const TimePoint start = clock.Now();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.Sleep(milliseconds(1000));
        woke = true;
    });
    // Waits until the sleeper is actually blocked; without this, Advance could run before Sleep
    // registers, and the result would depend on timing.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(milliseconds(999));
    // Still one waiter after 999 ms shows the sleep did not end early.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_FALSE(woke);
    clock.Advance(milliseconds(1));
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.Now() - start, milliseconds(1000));
    EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ManualClockTest, PollEndsOnReadyDescriptorOrDeadline) {
    ManualClock clock;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    // Data waiting: the poll returns it without any time passing.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    pollfd entry{pair[0], POLLIN, 0};
    // Data is ready, so the poll returns at once and the 500 ms deadline plays no part.
    EXPECT_EQ(clock.Poll(&entry, 1, clock.Now() + milliseconds(500)), 1);
    EXPECT_TRUE(entry.revents & POLLIN);
    char byte;
    // Drains the byte, so the next poll finds nothing to read.
    ASSERT_EQ(read(pair[0], &byte, 1), 1);

    // Nothing to read: only the deadline ends it, however often time moves short of it.
    std::atomic<int> result{-2};
    const TimePoint deadline = clock.Now() + milliseconds(500);
    std::thread poller([&] {
        pollfd silent{pair[0], POLLIN, 0};
        result = clock.Poll(&silent, 1, deadline);
    });
    // Four steps of 100 ms reach only 400 of the 500.
    for (int step = 0; step < 4; ++step) {
        ASSERT_TRUE(clock.WaitForWaiters(1));
        clock.Advance(milliseconds(100));
    }
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_EQ(result, -2);
    // The fifth step reaches the deadline exactly, and the poll returns 0.
    clock.Advance(milliseconds(100));
    poller.join();
    EXPECT_EQ(result, 0);

    // Data arriving during a wait ends it.
    std::thread reader([&] {
        pollfd waiting{pair[0], POLLIN, 0};
        result = clock.Poll(&waiting, 1, clock.Now() + milliseconds(500));
    });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // The write alone wakes the poll; time is never advanced.
    ASSERT_EQ(write(pair[1], "y", 1), 1);
    reader.join();
    EXPECT_EQ(result, 1);
    close(pair[0]);
    close(pair[1]);
}

TEST(ManualClockTest, ListenersHearEachAdvanceUntilTheyStop) {
    ManualClock clock;
    int heard = 0;
    // A zero advance still counts, so heard is 2: the 10 ms and the 0 ms. Nothing is counted after
    // StopWatching.
    const int id = clock.WatchAdvances([&] { ++heard; });
    clock.Advance(milliseconds(10));
    clock.Advance(milliseconds(0));
    clock.StopWatching(id);
    clock.Advance(milliseconds(10));
    EXPECT_EQ(heard, 2);
}

TEST(ClockTest, ScopedClockInstallsAndRestores) {
    Clock& system = AgentClock();
    {
        ManualClock manual;
        // AgentClock answers with the manual clock until this object leaves scope, then the
        // earlier clock comes back.
        ScopedClock scoped(manual);
        EXPECT_EQ(&AgentClock(), &manual);
        const TimePoint before = AgentClock().Now();
        manual.Advance(milliseconds(5000));
        EXPECT_EQ(AgentClock().Now() - before, milliseconds(5000));
    }
    EXPECT_EQ(&AgentClock(), &system);
}

// Uses the real clock. With no data on the socket, only the 20 ms deadline ends the poll, and Now
// is then at least the deadline.
TEST(ClockTest, SystemPollReturnsZeroOnlyOnceTheDeadlineHasPassed) {
    SystemClock clock;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pollfd entry{pair[0], POLLIN, 0};
    const TimePoint deadline = clock.Now() + milliseconds(20);
    EXPECT_EQ(clock.Poll(&entry, 1, deadline), 0);
    EXPECT_GE(clock.Now(), deadline);
    close(pair[0]);
    close(pair[1]);
}

// The periods are counted from the last whole tick. After 999+1 ms, one tick leaves 1000 to go.
// 500 ms later, 500 to go. A further 2600 ms makes 3100 since that tick: 3 ticks and 100 ms over,
// so 900 to go.
TEST(TickerTest, CountsWholePeriods) {
    struct {
        const char* label;
        int advanceMs;
        int ticks;
        int untilNextMs;
    } const steps[] = {
        {"short of a period", 999, 0, 1},
        {"the first period", 1, 1, 1000},
        {"half of the next", 500, 0, 500},
        {"periods missed while busy are all counted", 2600, 3, 900},
        {"nothing more without time", 0, 0, 900},
    };
    ManualClock clock;
    Ticker ticker(clock, milliseconds(1000));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        clock.Advance(milliseconds(step.advanceMs));
        EXPECT_EQ(ticker.TakeTicks(), step.ticks);
        EXPECT_EQ(ticker.UntilNext(), milliseconds(step.untilNextMs));
    }
    // Restart begins a full period from now.
    ticker.Restart();
    EXPECT_EQ(ticker.UntilNext(), milliseconds(1000));
}

}  // namespace
}  // namespace nobrix::platform
