#include "runtime/serial_queue.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "runtime/runtime.hpp"

namespace brenzo::runtime {

struct SerialQueue::State {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool running = false;  // a thread is running the jobs; false only while `jobs` is empty
};

namespace {

void run_one(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] queued job failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] queued job failed\n");
  }
}

void run_all(const std::shared_ptr<SerialQueue::State>& st) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->jobs.empty()) {
        st->running = false;
        st->idle.notify_all();
        return;
      }
      job = std::move(st->jobs.front());
      st->jobs.pop_front();
    }
    run_one(job);
    // What the job captured (a call's arguments, its answer) is freed here, on this thread.
  }
}

}  // namespace

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

void SerialQueue::post(std::function<void()> fn) {
  // Held while the thread starts, so no other post can slip a job in behind one that is then
  // taken back because no thread could be started.
  std::lock_guard<std::mutex> l(state_->mu);
  state_->jobs.push_back(std::move(fn));
  if (state_->running) return;
  try {
    spawn_blocking_detached([st = state_] { run_all(st); });
  } catch (...) {
    state_->jobs.pop_back();
    throw;
  }
  state_->running = true;
}

bool SerialQueue::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->idle.wait_for(l, limit, [&] { return !state_->running && state_->jobs.empty(); });
}

}  // namespace brenzo::runtime
