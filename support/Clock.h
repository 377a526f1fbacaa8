// Millisecond sleep and tick clock, behind an injectable clock so that tests
// run the protocol's timeouts in virtual time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velk {

// A monotonic millisecond clock. Any thread may call it.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; wraps to 0 after 2^32 ms.
    virtual uint32_t NowMs() = 0;
    // Sleeps `count` steps of one millisecond each; `count` is positive.
    virtual void Sleep(int32_t count) = 0;
    // One step of a wait for `event`: `lock` is held on entry and on return
    // and released meanwhile. Real time: until `event` is notified or `ms`
    // have passed (or spuriously). Virtual time: Sleep(1), which runs what
    // falls due, since a notification cannot move virtual time.
    virtual void Wait(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
                      uint32_t ms) = 0;
    // Sleeps until `targetMs` after `startMs` on this clock (at once when
    // that has passed), so that the slack of a pause's steps does not add up.
    void SleepUntil(uint32_t startMs, int64_t targetMs);
};

// std::chrono::steady_clock. A sleep of `count` steps ends at start +
// `count` ms, in one wake-up.
class RealClock final : public Clock {
public:
    uint32_t NowMs() override;
    void Sleep(int32_t count) override;
    void Wait(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
              uint32_t ms) override;
};

// Virtual time: Sleep advances the tick at once. Actions scheduled with
// After() run on the thread that advances time, in due order, with the clock
// reading their due time; this is how simulated devices answer late.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint32_t startMs = 0);

    uint32_t NowMs() override;
    void Sleep(int32_t count) override;
    void Wait(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
              uint32_t ms) override;

    // Moves time forward by `ms`, running every action that falls due.
    void Advance(uint64_t ms);
    // Runs `action` once `delayMs` have passed (at once, inline, for 0).
    void After(uint64_t delayMs, std::function<void()> action);

    uint64_t sleepCalls() const;  // calls of Sleep
    uint64_t sleptMs() const;     // milliseconds advanced by Sleep

private:
    mutable std::mutex mutex_;
    uint64_t now_;  // never wraps; NowMs() gives its low 32 bits
    uint64_t sequence_ = 0;
    std::multimap<std::pair<uint64_t, uint64_t>, std::function<void()>> due_;
    uint64_t sleepCalls_ = 0;
    uint64_t sleptMs_ = 0;
};

// The process-wide clock behind SleepMs and GetTickMs. nullptr restores the
// real clock. The caller keeps `clock` alive while it is installed.
void SetClock(Clock* clock);
Clock& CurrentClock();

// Installs a clock for the life of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// Sleeps at least `count` milliseconds as `count` steps of 1 ms; returns at
// once for 0 or a negative count.
void SleepMs(int32_t count);

// The tick: milliseconds since an arbitrary start, wrapping past 2^32.
uint32_t GetTickMs();

// Sleeps until `targetMs` after `startMs` on the tick clock. Pauses made of
// many steps are timed from their start, so the slack of each sleep does not
// add up; when the steps keep time, each is one SleepMs of the step's length.
void SleepUntil(uint32_t startMs, int64_t targetMs);

// True once more than `timeoutMs` have passed since `startMs`; the unsigned
// difference stays right across the wrap of the tick.
inline bool TimedOut(uint32_t startMs, uint32_t nowMs, uint32_t timeoutMs)
{
    return static_cast<uint32_t>(nowMs - startMs) > timeoutMs;
}

}  // namespace velk
