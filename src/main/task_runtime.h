// The shell's asynchronous runtime: worker threads taking tasks from one queue in order. A task
// that throws ends alone; the error is logged.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmorastride {

class TaskRuntime {
public:
    TaskRuntime(std::string name, std::size_t workers);
    ~TaskRuntime();  // finishes the queued tasks, then joins
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(std::function<void()> task);

private:
    void work();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace velmorastride
