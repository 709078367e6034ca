// The agent's one clock: monotonic time, pauses, waits on sockets, and periodic ticks. Every time-out,
// countdown and pause reads AgentClock(); a test installs a ManualClock, whose time moves only when the
// test advances it, so nothing under test waits for real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <poll.h>

namespace nobrix::platform {

using Milliseconds = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time: never goes back, unaffected by changes of the wall clock.
    virtual TimePoint Now() = 0;
    // Returns once the clock has moved on by duration.
    virtual void Sleep(Milliseconds duration) = 0;
    // poll() on fds until one of them is ready or the clock reaches deadline. poll's result: the number
    // of ready entries, 0 once the deadline has passed, -1 (errno set) on failure; EINTR is retried.
    virtual int Poll(pollfd* fds, std::size_t count, TimePoint deadline) = 0;

    // Calls listener, on the thread that moves the clock, each time the clock is moved by hand. An
    // event loop that runs timers on real time (a Qt timer set to Ticker::UntilNext()) subscribes to
    // re-check its Ticker at once. The id (never 0) is for StopWatching; a real clock never moves by
    // hand, calls nothing and answers 0, so 0 says only that there is nothing to stop, not that the
    // caller's timers should stop.
    virtual int WatchAdvances(std::function<void()> listener) = 0;
    virtual void StopWatching(int id) = 0;
};

// The clock in use: the system's monotonic clock unless a test installed another.
Clock& AgentClock();
// Installs clock for the whole process (nullptr: back to the system clock). The caller keeps it alive
// until it is replaced.
void UseClock(Clock* clock);

// steady_clock, nanosleep and poll.
class SystemClock final : public Clock {
public:
    TimePoint Now() override;
    void Sleep(Milliseconds duration) override;
    int Poll(pollfd* fds, std::size_t count, TimePoint deadline) override;
    int WatchAdvances(std::function<void()>) override { return 0; }
    void StopWatching(int) override {}
};

// A clock for tests: it starts at a fixed point and moves only through Advance. Sleep and Poll wait
// (Poll still returns at once for ready descriptors) until the test has advanced past their end.
class ManualClock final : public Clock {
public:
    ManualClock();
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    TimePoint Now() override;
    void Sleep(Milliseconds duration) override;
    int Poll(pollfd* fds, std::size_t count, TimePoint deadline) override;
    int WatchAdvances(std::function<void()> listener) override;
    void StopWatching(int id) override;

    // Moves time on, wakes every Sleep and Poll whose end has come, then calls the listeners.
    void Advance(Milliseconds duration);
    // Blocks until at least count threads wait in Sleep or Poll (a real-time limit of realLimit keeps a
    // broken test from hanging). False when the limit passed first.
    bool WaitForWaiters(int count, Milliseconds realLimit = std::chrono::seconds(30));
    // Threads waiting in Sleep or Poll now.
    int Waiters();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_;
    int waiters_ = 0;
    std::vector<int> wakeDescriptors_;  // one eventfd per waiting Poll
    std::map<int, std::function<void()>> listeners_;
    int nextListener_ = 1;
};

// Installs a clock for a scope and puts the previous one back.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// Whole periods of a clock counted for an event loop: a countdown's seconds, a card poll's 200 ms
// steps. The loop arms its own timer for UntilNext() and, when it fires (or the clock was advanced by
// hand), runs TakeTicks() periods. Periods missed while the loop was busy are all counted.
class Ticker {
public:
    Ticker(Clock& clock, Milliseconds period);

    // Starts counting again from now.
    void Restart();
    // The periods completed since the start or the last call; 0 when none.
    int TakeTicks();
    // Time left until the next period completes; 0 when one is due.
    Milliseconds UntilNext();

private:
    Clock& clock_;
    Milliseconds period_;
    TimePoint next_;
};

}  // namespace nobrix::platform
