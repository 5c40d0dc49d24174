#include "runtime/runtime.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace brenzo::runtime {
namespace {

// Threads start on demand and leave after a spell of idleness, so an idle agent holds none.
class Pool {
 public:
  Pool(const char* name, unsigned max_threads) : name_(name), max_(max_threads) {}

  void submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0 || threads_ >= max_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    try {
      std::thread(&Pool::loop, this).detach();
    } catch (...) {
      --threads_;
      queue_.pop_back();
      throw;
    }
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[runtime] task failed\n");
      }
      lock.lock();
    }
  }

  const char* name_;
  unsigned max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

// Intentionally leaked: detached threads may still touch them while the process exits.
Pool& workers() {
  static Pool* p = new Pool("brenzo-worker", 64);
  return *p;
}
Pool& blocking() {
  static Pool* p = new Pool("brenzo-blocking", 512);
  return *p;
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

void spawn(std::function<void()> task) { workers().submit(std::move(task)); }

void spawn_blocking_detached(std::function<void()> fn) { blocking().submit(std::move(fn)); }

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

}  // namespace brenzo::runtime
