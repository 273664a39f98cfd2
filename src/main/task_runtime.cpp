/*
 * Runs queued tasks on a fixed set of threads that sleep on one condition variable. mutex_ guards
 * the queue and the stop flag, and it is released while a task runs, so a task can itself call
 * spawn.
 */
#include "main/task_runtime.h"

#include "app/logger.h"

namespace velmorastride {

TaskRuntime::TaskRuntime(std::string name, std::size_t workers) : name_(std::move(name)) {
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskRuntime::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end a worker: it leaves only once the queue is empty, so
            // tasks queued before destruction still run.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            VLOG_ERROR("velmorastride", "[{}] task ended: {}", name_, e.what());
        }
    }
}

}  // namespace velmorastride
