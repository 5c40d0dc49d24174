#pragma once
// Jobs that must run one at a time and in the order they were posted, off the GUI thread: the
// page's calls on its key-value stores, where a get issued right after a set, without waiting
// for its answer, must see the set.
//
// A queue holds no thread of its own: while it has jobs, one thread of the runtime runs them,
// oldest first, and goes back to the runtime when the queue is empty. A job that hangs holds up
// the jobs behind it in its queue, and nothing else.
#include <chrono>
#include <functional>
#include <memory>

namespace brenzo::runtime {

class SerialQueue {
 public:
  SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Runs fn after every job posted before it has run. An exception that escapes fn is written to
  // stderr and ends only fn. Throws std::system_error when no thread can be started; fn is then
  // not queued.
  void post(std::function<void()> fn);

  // Waits, at most `limit`, until every job posted so far has run; false when some had not.
  bool wait_idle(std::chrono::milliseconds limit);

  struct State;

 private:
  // Shared with the thread that runs the jobs, so the queue may go while it still runs them.
  std::shared_ptr<State> state_;
};

}  // namespace brenzo::runtime
