// In-memory stand-ins for the shell and the engine, writing one shared journal so that tests can
// check the order of events, tray icons, proxy writes and engine calls across threads.
#pragma once

#include "main/app_handle.h"
#include "main/connection.h"
#include "system_proxy/system_proxy.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmorastride::testing {

// Records what the shell and engine doubles do as strings in one ordered list, which a test reads
// back or waits on. FakeApp, its windows, FakeEngine and ThreadPen hold the journal by reference,
// so it must outlive them. Work handed to FakeApp stays queued until the test calls run_tasks,
// whereas bodies given to ThreadPen run on real threads, at once or when released.
// FakeEngine::start blocks its calling thread until shutdown signals it, so starting and stopping
// need two threads.
class Journal {
public:
    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can walk it while other threads keep
    // adding.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The entries that start with the prefix, in order.
    std::vector<std::string> with_prefix(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& e : entries())
            if (e.starts_with(prefix)) out.push_back(e);
        return out;
    }
    // Gives the first exact match. A missing entry gives -1, which compares as earlier than any
    // present one, so a check of order also needs both entries to be found.
    std::ptrdiff_t index_of(std::string_view entry) const {
        auto all = entries();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == entry) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    // Waits (bounded) until the predicate holds over the entries.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        // The predicate runs with mutex_ held, so it must look only at the vector it is given;
        // calling the journal from it would lock the same mutex twice. On timeout the result is
        // the predicate's final value.
        return changed_.wait_for(lock, limit, [&] { return done(entries_); });
    }
    // Entries added before the call count too: to wait for a second "show:main" after one is
    // already there, pass 2, not 1.
    bool wait_for_entry(std::string_view entry, std::size_t count = 1) const {
        return wait_until([&](const auto& all) {
            return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry)) >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

class FakeApp;

class FakeWindow : public Window {
public:
    FakeWindow(FakeApp& app, std::string label, Journal& journal)
        : app_(app), label_(std::move(label)), journal_(journal) {}
    const std::string& label() const override { return label_; }
    void emit(std::string_view event, std::string payload) override {
        // Throws before the journal is written, so a failed emit leaves no entry.
        if (fail_emit) throw ShellError("emit failed");
        journal_.add("event:" + label_ + ":" + std::string(event) + ":" + payload);
    }
    void show() override {
        visible = true;
        journal_.add("show:" + label_);
    }
    void hide() override {
        visible = false;
        journal_.add("hide:" + label_);
    }
    void set_focus() override { journal_.add("focus:" + label_); }
    void close() override;
    AppHandle& app() override;

    bool visible = false;
    bool fail_emit = false;

private:
    FakeApp& app_;
    std::string label_;
    Journal& journal_;
};

class FakeApp : public AppHandle {
public:
    explicit FakeApp(Journal& journal) : journal_(journal) {}

    std::shared_ptr<FakeWindow> add_window(std::string label) {
        auto w = std::make_shared<FakeWindow>(*this, label, journal_);
        std::lock_guard lock(mutex_);
        // A second window with the same label replaces the first in the map; the old one lives on
        // only while someone else holds it.
        windows_[label] = w;
        return w;
    }
    void remove_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
    }
    WindowPtr get_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }
    void set_tray_icon(const TrayIcon& icon) override { journal_.add("tray:" + icon.name); }
    // Tasks wait in a queue until the test runs them, in order, like a one-worker runtime.
    void spawn_task(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    std::size_t run_tasks() {
        std::size_t n = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return n;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Runs without the lock, so a task may itself call spawn_task or close a window. A
            // task queued this way runs in the same call: one task that spawns another gives a
            // result of 2.
            task();
            ++n;
        }
    }
    StateRegistry& registry() override { return registry_; }

private:
    Journal& journal_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::deque<std::function<void()>> tasks_;
    StateRegistry registry_;
};

// Defined here because it needs the complete FakeApp. The map may hold the last reference to this
// window, so no member may be touched after remove_window.
inline void FakeWindow::close() {
    journal_.add("close:" + label_);
    app_.remove_window(label_);
}
inline AppHandle& FakeWindow::app() {
    return app_;
}

// An engine that "runs" until shut down. It can be told to fail at once, to hold back its
// registration (a stop then finds nothing to signal), or to linger after the signal.
class FakeEngine : public Engine {
public:
    explicit FakeEngine(Journal& journal) : journal_(journal) {}

    // A normal run with id 7 and path p journals "engine:start#1:7:p", "engine:registered#1", then
    // "engine:end#1" once stopped. The number goes up with each start, failed ones included.
    std::expected<void, std::string> start(std::uint16_t id,
                                           vintrel::LaunchOptions options) override {
        std::unique_lock lock(mutex_);
        const int n = ++starts_;
        journal_.add("engine:start#" + std::to_string(n) + ":" + std::to_string(id) + ":" +
                     std::get<vintrel::ConfigFile>(options.config).path);
        if (!fail_with.empty()) {
            journal_.add("engine:end#" + std::to_string(n));
            return std::unexpected(fail_with);
        }
        // Waiting releases mutex_, which lets shutdown and set in while this call blocks.
        changed_.wait(lock, [&] { return !hold_registration; });
        registered_ = true;
        // Clears the signal left by an earlier run, which would otherwise end this one at once.
        stop_ = false;
        journal_.add("engine:registered#" + std::to_string(n));
        // With hold_exit set, the engine stays registered after the signal, so a further shutdown
        // still reports ":found".
        changed_.wait(lock, [&] { return stop_ && !hold_exit; });
        registered_ = false;
        journal_.add("engine:end#" + std::to_string(n));
        return {};
    }
    bool shutdown(std::uint16_t id) override {
        std::lock_guard lock(mutex_);
        journal_.add("engine:shutdown:" + std::to_string(id) + (registered_ ? ":found" : ":none"));
        // A stop that comes before registration is not remembered; the run goes on until a later
        // shutdown. The id is only journaled, not matched.
        if (!registered_) return false;
        stop_ = true;
        changed_.notify_all();
        return true;
    }
    // Changes the public fields under the lock and wakes a blocked start to look at them again.
    // The callback must not call shutdown or set, which take the same mutex.
    void set(const std::function<void(FakeEngine&)>& change) {
        std::lock_guard lock(mutex_);
        change(*this);
        changed_.notify_all();
    }

    std::string fail_with;
    bool hold_registration = false;
    bool hold_exit = false;

private:
    Journal& journal_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int starts_ = 0;
    bool registered_ = false;
    bool stop_ = false;
};

// Threads that the test can join at its end (detached threads would outlive the fakes).
class ThreadPen {
public:
    explicit ThreadPen(Journal& journal) : journal_(journal) {}
    // Destroying a joinable std::thread ends the program, hence the join. Declare the pen after
    // the fakes its bodies use, so that it is destroyed first.
    ~ThreadPen() { join(); }
    bool spawn(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        // Refused before counting, so a refusal uses up no number and leaves no entry.
        if (refuse) return false;
        journal_.add("thread:" + std::to_string(++count_));
        if (hold)
            held_[count_] = std::move(body);
        else
            threads_.emplace_back(std::move(body));
        return true;
    }
    // With hold set, threads wait until the test starts them, in the order it chooses (by their
    // number in the journal).
    void start_held(int number) {
        std::lock_guard lock(mutex_);
        auto it = held_.find(number);
        if (it == held_.end()) return;
        started_[number] = std::thread(std::move(it->second));
        held_.erase(it);
    }
    // Waits for one started held thread to end.
    void join_held(int number) {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            auto it = started_.find(number);
            if (it == started_.end()) return;
            t = std::move(it->second);
            started_.erase(it);
        }
        // Joined outside the lock, so the ending thread can still call spawn or count.
        t.join();
    }
    void join() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
            // Bodies still in held_ are not started here and are dropped with the pen.
            for (auto& [number, t] : started_) all.push_back(std::move(t));
            started_.clear();
        }
        for (auto& t : all) t.join();
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool refuse = false;
    bool hold = false;

private:
    Journal& journal_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::map<int, std::function<void()>> held_;
    std::map<int, std::thread> started_;
    int count_ = 0;
};

}  // namespace velmorastride::testing
