// One thread that runs posted tasks when they fall due, in order of due time,
// then of posting, in real (steady clock) time. A MIDI backend uses it to
// take work off the system's MIDI thread and to send replies late.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace velk {

class TaskThread {
public:
    TaskThread();
    // Stop().
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Runs `task` on the thread `delayMs` from now. Short and never waits
    // for a task: it may be called from a real-time callback. Ignored once
    // stopped.
    void Post(uint32_t delayMs, std::function<void()> task);
    // Drops the tasks still pending and waits for the running one. Not from
    // a task.
    void Stop();

private:
    void Run();

    using Due = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Due, std::function<void()>> tasks_;
    uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velk
