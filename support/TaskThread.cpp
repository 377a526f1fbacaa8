/*
 * Runs posted tasks on one thread, kept in a map ordered by (due time, sequence). Run sleeps on
 * the condition variable until the earliest task is due, then runs it with the mutex released.
 * Stop sets the flag, drops pending tasks, wakes Run and joins it.
 */
#include "support/TaskThread.h"

namespace velk {

// thread_ is declared last, so every other member is initialised before Run starts.
TaskThread::TaskThread() : thread_([this] { Run(); }) {}

TaskThread::~TaskThread()
{
    Stop();
}

void TaskThread::Post(uint32_t delayMs, std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        // The sequence breaks ties, so equal due times run in posting order and never collide as
        // map keys.
        tasks_.emplace(Due{due, sequence_++}, std::move(task));
    }
    changed_.notify_one();
}

void TaskThread::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    changed_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void TaskThread::Run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = tasks_.begin();
        // A copy: Stop() may clear the tasks while this waits.
        const auto due = first->first.first;
        if (due > std::chrono::steady_clock::now()) {
            // Wakes at the due time or on notify; looping back re-checks, since an earlier task
            // may have arrived.
            changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace velk
