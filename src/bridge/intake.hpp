#pragma once
// From a bridge message's text to a call, in arrival order, without holding the GUI thread.
//
// A message is one JSON object {"cmd": name, "args": value} (or "bytes" instead of "args").
// Small texts are read at once on the GUI thread. A large text (a wide setting the page
// stores) is read on a worker, and the calls after it wait their turn, so calls answered
// within the call are still answered in the order in which they arrived.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/call.hpp"

namespace brenzo::bridge {

// Texts up to this size are read on the GUI thread (well under a millisecond).
inline constexpr std::size_t kInlineReadLimit = 16 * 1024;

// The call that a message asks for (no resolver yet), or why the message is refused:
// "malformed bridge message: {reason}"; a message nested deeper than kMaxJsonDepth is refused
// with "malformed bridge message: nested deeper than 256 levels".
Result<CommandCall> read_message(std::string_view text);

class Intake {
 public:
  // Runs on the GUI thread, once for each message that reads as a call.
  using Deliver = std::function<void(CommandCall)>;
  explicit Intake(Deliver deliver, std::size_t inline_limit = kInlineReadLimit);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // GUI thread. `origin` carries the resolver and the window label; the message is either
  // delivered as a call with both, or refused through the resolver.
  void accept(std::string text, CommandCall origin);

  // GUI thread. Runs `step` once every message accepted before it has been delivered (at once
  // when none waits), before any accepted after it: something that must come between the calls
  // of one page and those of the next.
  void in_turn(std::function<void()> step);

  // GUI thread, once the main loop has ended: reads here whatever is still being read on a
  // worker (its answer would wait for a loop that no longer runs) and delivers every waiting
  // message in order (and runs the steps between them), so a call made just before a quit is not
  // lost. Accepts nothing after.
  void finish_pending();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brenzo::bridge
