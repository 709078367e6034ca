/*
 * Implements the process-wide clock switch and its two clocks: an atomic pointer selects the clock
 * AgentClock returns, and it starts on a static SystemClock. SystemClock waits on real time and
 * polls again until the deadline has really passed. ManualClock keeps its time under a mutex, and
 * its Sleep and Poll wait until Advance moves the time past their end; it counts each waiter so a
 * test can wait for them. Each ManualClock Poll adds its own eventfd, which Advance writes to, so
 * a blocked poll wakes on every advance. Ticker counts whole periods of whichever clock it is
 * given.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

namespace nobrix::platform {
namespace {

SystemClock g_systemClock;
// The release store in UseClock pairs with the acquire load in AgentClock, so another thread sees
// an installed clock fully built.
std::atomic<Clock*> g_clock{&g_systemClock};

// Milliseconds from now to deadline for poll(), rounded up so that poll never returns early.
int PollTimeout(TimePoint now, TimePoint deadline) {
    if (deadline <= now) return 0;
    // Rounding up keeps poll from waking before the deadline: 1.2 ms left gives 2. The value is
    // capped at INT_MAX because poll takes an int.
    const auto left = std::chrono::ceil<Milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
}

}  // namespace

Clock& AgentClock() { return *g_clock.load(std::memory_order_acquire); }

void UseClock(Clock* clock) { g_clock.store(clock != nullptr ? clock : &g_systemClock, std::memory_order_release); }

TimePoint SystemClock::Now() { return std::chrono::steady_clock::now(); }

void SystemClock::Sleep(Milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

int SystemClock::Poll(pollfd* fds, std::size_t count, TimePoint deadline) {
    for (;;) {
        const TimePoint now = Now();
        const int ready = poll(fds, static_cast<nfds_t>(count), PollTimeout(now, deadline));
        // An interrupted poll is retried with a timeout worked out again from the current time.
        if (ready < 0 && errno == EINTR) continue;
        // A time-out answers 0 only once Now has reached the deadline; an early wake-up polls
        // again for the rest.
        if (ready == 0 && Now() < deadline) continue;
        return ready;
    }
}

ManualClock::ManualClock() : now_(std::chrono::hours(1)) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::Sleep(Milliseconds duration) {
    std::unique_lock lock(mutex_);
    const TimePoint end = now_ + duration;
    // A zero or negative duration returns at once and is never counted as a waiter.
    if (now_ >= end) return;
    ++waiters_;
    // The same condition variable wakes WaitForWaiters, which needs to see the raised waiter
    // count.
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= end; });
    --waiters_;
}

int ManualClock::Poll(pollfd* fds, std::size_t count, TimePoint deadline) {
    // Non-blocking, so the draining read below can never block.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return -1;
    std::vector<pollfd> entries(fds, fds + count);
    // The wake entry goes last; its revents show whether an advance, rather than a caller
    // descriptor, woke poll.
    entries.push_back(pollfd{wake, POLLIN, 0});
    std::unique_lock lock(mutex_);
    wakeDescriptors_.push_back(wake);
    int result = 0;
    // A deadline already reached skips the loop, so Poll answers 0 without polling the caller's
    // descriptors.
    while (now_ < deadline) {
        ++waiters_;
        changed_.notify_all();
        lock.unlock();
        // Advance writes to wake after moving the time, so no advance between the check and the
        // poll is missed.
        const int ready = poll(entries.data(), static_cast<nfds_t>(entries.size()), -1);
        const int saved = errno;
        lock.lock();
        --waiters_;
        if (ready < 0) {
            if (saved == EINTR) continue;
            result = -1;
            errno = saved;
            break;
        }
        const bool woken = entries.back().revents != 0;
        // ready also counts the wake entry: ready 2 with the wake entry set leaves 1 caller
        // descriptor ready.
        result = ready - (woken ? 1 : 0);
        if (result > 0) break;
        std::uint64_t drained;
        // Reading an eventfd resets its counter, so the next poll blocks until another advance.
        [[maybe_unused]] const ssize_t n = read(wake, &drained, sizeof drained);
    }
    wakeDescriptors_.erase(std::find(wakeDescriptors_.begin(), wakeDescriptors_.end(), wake));
    lock.unlock();
    close(wake);
    // Caller revents are copied back only when one of its descriptors was ready; on a time-out or
    // failure all are cleared.
    for (std::size_t i = 0; i < count; ++i) fds[i].revents = result > 0 ? entries[i].revents : 0;
    return result;
}

int ManualClock::WatchAdvances(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void ManualClock::StopWatching(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void ManualClock::Advance(Milliseconds duration) {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        now_ += duration;
        const std::uint64_t one = 1;
        for (const int wake : wakeDescriptors_) {
            // The write happens under the lock after the time moves, so a Poll that checked now_
            // before unlocking still wakes and sees the new time.
            [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
        }
        changed_.notify_all();
        // Listeners are copied under the lock and called outside it, so a listener may call Now,
        // WatchAdvances or StopWatching without deadlocking.
        for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener();
}

bool ManualClock::WaitForWaiters(int count, Milliseconds realLimit) {
    std::unique_lock lock(mutex_);
    // This waits in real time; Sleep and Poll notify changed_ each time they raise waiters_.
    return changed_.wait_for(lock, realLimit, [&] { return waiters_ >= count; });
}

int ManualClock::Waiters() {
    std::lock_guard lock(mutex_);
    return waiters_;
}

ScopedClock::ScopedClock(Clock& clock) : previous_(&AgentClock()) { UseClock(&clock); }

ScopedClock::~ScopedClock() { UseClock(previous_); }

Ticker::Ticker(Clock& clock, Milliseconds period)
    : clock_(clock), period_(period.count() > 0 ? period : Milliseconds(1)), next_(clock.Now() + period_) {}

void Ticker::Restart() { next_ = clock_.Now() + period_; }

int Ticker::TakeTicks() {
    const TimePoint now = clock_.Now();
    if (now < next_) return 0;
    // With a 200 ms period, next_ at 1000 and now at 1450: 450 / 200 + 1 = 3 periods, and next_
    // moves to 1600.
    const auto periods = (now - next_) / period_ + 1;
    next_ += period_ * periods;
    return static_cast<int>(std::min<std::int64_t>(periods, INT_MAX));
}

Milliseconds Ticker::UntilNext() {
    const TimePoint now = clock_.Now();
    if (now >= next_) return Milliseconds(0);
    // Rounded up, so a timer armed with this value fires at or after the period ends.
    return std::chrono::ceil<Milliseconds>(next_ - now);
}

}  // namespace nobrix::platform
