#include "runtime/runtime.hpp"
#include "runtime/serial_queue.hpp"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brenzo::runtime {
namespace {

// Runs one job: an exception that escapes it ends only that job. What the job captured goes
// now, on this thread, not when the thread next gets work.
void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
  job = nullptr;
}

// Threads of the runtime. A job is handed straight to one idle thread, never to a shared queue:
// with a queue, two jobs submitted together could both land on the one thread that was idle and
// run one after the other, and a hung job would hold up every job queued behind it.
class Threads {
 public:
  void start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Idle* t = idle_.back();  // the most recently idle, so the others can age out
        idle_.pop_back();
        t->job = std::move(job);
        t->cv.notify_one();
        return;
      }
    }
    std::thread(&Threads::loop, this, std::move(job)).detach();
  }

  std::size_t idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::condition_variable cv;
    std::function<void()> job;
  };

  void loop(std::function<void()> job) {
    pthread_setname_np(pthread_self(), "brenzo-task");
    Idle self;
    for (;;) {
      run_job(job);
      std::unique_lock<std::mutex> lock(mu_);
      idle_.push_back(&self);
      if (!self.cv.wait_for(lock, kIdleThreadLinger, [&] { return static_cast<bool>(self.job); })) {
        // No job was handed over, so start() has not taken this thread off the list.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        return;
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Idle*> idle_;
};

// Intentionally leaked: detached threads may still touch it while the process exits.
Threads& threads() {
  static Threads* t = new Threads;
  return *t;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] GUI hand-off failed: %s\n", e.what());
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void spawn_blocking_detached(std::function<void()> fn) { threads().start(std::move(fn)); }

std::size_t idle_threads() { return threads().idle(); }

std::string panic_description(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return std::string("OS can't spawn worker thread: ") + err.what();
  } catch (const std::exception& err) {
    return std::string("task panicked: ") + err.what();
  } catch (...) {
  }
  return "task panicked";
}

void post_to_gui(std::function<void()> fn) {
  // Inside the main loop's own dispatch the work runs at once. Anywhere else it waits for the
  // loop: g_main_context_invoke would run it on the calling thread whenever the loop is not
  // running (during start-up, for one), and GTK used from two threads at once aborts.
  if (g_main_context_is_owner(g_main_context_default())) {
    std::function<void()> now = std::move(fn);
    run_posted(&now);
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

// ---- SerialQueue ----

struct SerialQueue::State {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool running = false;  // a thread is running the jobs; false only while `jobs` is empty
};

namespace {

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
    run_job(job);  // what it captured (a call's arguments, its answer) is freed on this thread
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
