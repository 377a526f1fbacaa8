/*
 * Provides a real clock on steady_clock, a virtual clock for tests, and an atomic pointer that
 * chooses which one SleepMs, GetTickMs and SleepUntil use. VirtualClock keeps a 64-bit time and a
 * map of pending actions keyed by due time and sequence. Sleep and Wait both move it forward
 * through Advance, which runs due actions in order.
 */
#include "support/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace velk {

uint32_t RealClock::NowMs()
{
    // The cast keeps only the low 32 bits, so the tick wraps.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void RealClock::Sleep(int32_t count)
{
    if (count > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(count));
}

void RealClock::Wait(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
                     uint32_t ms)
{
    event.wait_for(lock, std::chrono::milliseconds(ms));
}

VirtualClock::VirtualClock(uint32_t startMs) : now_(startMs) {}

uint32_t VirtualClock::NowMs()
{
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(now_);
}

void VirtualClock::Sleep(int32_t count)
{
    {
        std::lock_guard lock(mutex_);
        ++sleepCalls_;
        sleptMs_ += static_cast<uint64_t>(count);
    }
    Advance(static_cast<uint64_t>(count));
}

void VirtualClock::Wait(std::condition_variable&, std::unique_lock<std::mutex>& lock, uint32_t)
{
    // The caller's lock is released so that due actions can take its mutex.
    lock.unlock();
    Sleep(1);
    lock.lock();
}

void VirtualClock::Advance(uint64_t ms)
{
    std::unique_lock lock(mutex_);
    // The target is fixed on entry. For example, with now 100, Advance(10) runs an action due at
    // 105, and if that action schedules After(3), the new action runs at 108 in this same call.
    const uint64_t target = now_ + ms;
    // Actions run without the lock: they may read the clock or schedule more.
    while (!due_.empty() && due_.begin()->first.first <= target) {
        auto first = due_.begin();
        now_ = std::max(now_, first->first.first);
        auto action = std::move(first->second);
        due_.erase(first);
        lock.unlock();
        action();
        lock.lock();
    }
    now_ = std::max(now_, target);
}

void VirtualClock::After(uint64_t delayMs, std::function<void()> action)
{
    if (delayMs == 0) {
        action();
        return;
    }
    std::lock_guard lock(mutex_);
    // The sequence keeps actions that share a due time in the order they were scheduled.
    due_.emplace(std::make_pair(now_ + delayMs, sequence_++), std::move(action));
}

uint64_t VirtualClock::sleepCalls() const
{
    std::lock_guard lock(mutex_);
    return sleepCalls_;
}

uint64_t VirtualClock::sleptMs() const
{
    std::lock_guard lock(mutex_);
    return sleptMs_;
}

namespace {
RealClock gRealClock;
std::atomic<Clock*> gClock{&gRealClock};
}  // namespace

void SetClock(Clock* clock)
{
    // Null falls back to the real clock, so CurrentClock never dereferences null.
    gClock.store(clock ? clock : &gRealClock);
}

Clock& CurrentClock()
{
    return *gClock.load();
}

ScopedClock::ScopedClock(Clock& clock) : previous_(&CurrentClock())
{
    SetClock(&clock);
}

ScopedClock::~ScopedClock()
{
    SetClock(previous_);
}

void SleepMs(int32_t count)
{
    // VirtualClock::Sleep adds count unchecked, so non-positive counts stop here.
    if (count <= 0)
        return;
    CurrentClock().Sleep(count);
}

uint32_t GetTickMs()
{
    return CurrentClock().NowMs();
}

void Clock::SleepUntil(uint32_t startMs, int64_t targetMs)
{
    // Unsigned subtraction spans the wrap: a start of 0xFFFFFFF0 and a now of 0x10 give 32
    // elapsed.
    const auto elapsed = static_cast<int64_t>(static_cast<uint32_t>(NowMs() - startMs));
    // With a target of 50 and 32 elapsed, it sleeps 18; an overdue target clamps to 0.
    const auto count = static_cast<int32_t>(std::max<int64_t>(targetMs - elapsed, 0));
    if (count > 0)
        Sleep(count);
}

void SleepUntil(uint32_t startMs, int64_t targetMs)
{
    CurrentClock().SleepUntil(startMs, targetMs);
}

}  // namespace velk
