#include "bridge/intake.hpp"

#include <cstdint>
#include <deque>
#include <optional>

#include "runtime/runtime.hpp"

namespace brenzo::bridge {

namespace {

Result<CommandCall> read_call(std::string_view text) {
  auto msg = parse_bounded(text);
  if (!msg) return fail("malformed bridge message: " + msg.error());
  if (!msg->is_object()) return fail(std::string("malformed bridge message: not a JSON object"));
  auto cmd = msg->find("cmd");
  if (cmd == msg->end() || !cmd->is_string()) {
    return fail(std::string("malformed bridge message: no command name (a string under \"cmd\")"));
  }
  CommandCall call;
  call.cmd = std::move(cmd->get_ref<std::string&>());
  if (msg->contains("bytes")) {
    call.bytes_payload = true;
  } else if (auto args = msg->find("args"); args != msg->end()) {
    // Moved, never copied: copying a value walks it once per level.
    call.args = std::move(*args);
  }
  return call;
}

}  // namespace

Result<CommandCall> read_message(std::string_view text) {
  try {
    return read_call(text);
  } catch (const std::exception& e) {
    // Out of memory for a huge text: still one answer for the call.
    return fail(std::string("malformed bridge message: ") + e.what());
  }
}

struct Intake::State {
  Deliver deliver;
  std::size_t inline_limit;
  bool closed = false;
  // Messages not yet delivered, oldest first, and the steps between them; the first has sequence
  // number `first_seq`.
  struct Waiting {
    CommandCall origin;
    std::optional<Result<CommandCall>> read;
    std::shared_ptr<const std::string> text;  // while a worker reads it
    std::function<void()> step;               // instead of a message

    bool ready() const { return read.has_value() || step; }
  };
  std::deque<Waiting> waiting;
  uint64_t first_seq = 0;

  void finish(CommandCall origin, Result<CommandCall> read) {
    if (!read) {
      origin.resolver->reject(read.error());
      return;
    }
    read->resolver = std::move(origin.resolver);
    read->window_label = std::move(origin.window_label);
    deliver(std::move(*read));
  }

  void complete(uint64_t seq, Result<CommandCall> read) {
    if (closed) return;
    waiting[seq - first_seq].read = std::move(read);
    while (!waiting.empty() && waiting.front().ready()) {
      Waiting next = std::move(waiting.front());
      waiting.pop_front();
      ++first_seq;
      run(next);
    }
  }

  void run(Waiting& w) {
    if (w.step) w.step();
    else finish(std::move(w.origin), std::move(*w.read));
  }
};

Intake::Intake(Deliver deliver, std::size_t inline_limit) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->inline_limit = inline_limit;
}

Intake::~Intake() { state_->closed = true; }

void Intake::accept(std::string text, CommandCall origin) {
  auto& st = *state_;
  if (st.closed) {
    origin.resolver->reject("The agent is quitting");
    return;
  }
  const bool small = text.size() <= st.inline_limit;
  if (small && st.waiting.empty()) {
    st.finish(std::move(origin), read_message(text));
    return;
  }
  st.waiting.push_back({std::move(origin), std::nullopt, nullptr, {}});
  const uint64_t seq = st.first_seq + st.waiting.size() - 1;
  if (small) {
    // Read now; it is delivered when the larger ones before it are.
    st.waiting.back().read = read_message(text);
    return;
  }
  auto text_ptr = std::make_shared<const std::string>(std::move(text));
  st.waiting.back().text = text_ptr;
  try {
    runtime::spawn_blocking_detached([state = state_, seq, text_ptr] {
      auto read = std::make_shared<Result<CommandCall>>(read_message(*text_ptr));
      runtime::post_to_gui([state, seq, read] { state->complete(seq, std::move(*read)); });
    });
  } catch (...) {
    // No worker could be started: read it here rather than leave it unanswered.
    st.complete(seq, read_message(*text_ptr));
  }
}

void Intake::in_turn(std::function<void()> step) {
  auto& st = *state_;
  // Nothing waits (the front of the line is always a message still being read): now is its turn.
  if (st.closed || st.waiting.empty()) {
    step();
    return;
  }
  st.waiting.push_back({CommandCall{}, std::nullopt, nullptr, std::move(step)});
}

void Intake::finish_pending() {
  auto& st = *state_;
  if (st.closed) return;
  st.closed = true;  // a worker's late answer finds nothing left to complete
  std::deque<State::Waiting> waiting;
  waiting.swap(st.waiting);
  st.first_seq += waiting.size();
  for (auto& w : waiting) {
    if (!w.ready()) w.read = read_message(*w.text);
    st.run(w);
  }
}

}  // namespace brenzo::bridge
