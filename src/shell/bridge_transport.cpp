// The command bridge's transport: how a call gets from the page to the dispatcher and its
// answer back, and who may call.
//
// WebKit tells a script message handler nothing about the frame that posted a message, and a
// handler is reachable from every frame of the view. So the handler WebKit offers is not the
// one the page uses: a script that WebKit injects into the main frame alone, and only while
// it shows our own origin, wraps it as window.webkit.messageHandlers.brenzo and puts a key in
// front of every message, a random one of this process that lives only in that wrapper. A
// message without the key (from a frame inside the page, sandboxed or of another origin,
// which can neither read the main frame's script nor call into it) is refused.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "bridge/intake.hpp"
#include "platform/glib_ptr.hpp"
#include "runtime/runtime.hpp"
#include "shell/application_impl.hpp"

namespace brenzo::shell {
namespace {

using bridge::Json;

// The handler as WebKit registers it; the page calls it only through the wrapper.
constexpr const char* kKeyedHandler = "brenzoMainFrame";

// The process's key: 32 hexadecimal digits from the kernel's random source.
const std::string& frame_key() {
  static const std::string key = [] {
    unsigned char raw[16] = {};
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
      // Without a random source no key can be trusted: leave none that could ever match.
      return std::string();
    }
    std::string hex;
    for (unsigned char b : raw) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  }();
  return key;
}

// True when the message starts with the key and a space; compares every byte either way.
bool carries_key(std::string_view message) {
  const std::string& key = frame_key();
  if (key.empty() || message.size() <= key.size() || message[key.size()] != ' ') return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(message[i] ^ key[i]);
  return diff == 0;
}

// In the main frame's page world, before the page's own scripts. The wrappers that carry the
// addition are kept alive from the window, or the collector could take the addition with them.
std::string wrapper_script() {
  return std::string(R"JS((() => {
  const handlers = window.webkit.messageHandlers;
  const keyed = handlers.)JS") + kKeyedHandler + R"JS(;
  const key = ')JS" + frame_key() + R"JS( ';
  const brenzo = Object.freeze({ postMessage: (message) => keyed.postMessage(key + message) });
  Object.defineProperty(handlers, ')JS" + kBridgeName + R"JS(', { value: brenzo, enumerable: true });
  Object.defineProperty(window, Symbol('brenzo-bridge'), { value: [window.webkit, handlers] });
})();)JS";
}

// Compact JSON; bytes that are not UTF-8 (a host name, an OS error text) become U+FFFD
// instead of failing the answer.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Carries one answer back to the page on the GUI thread; answers at most once.
class ReplyResolver final : public bridge::Resolver {
 public:
  ReplyResolver(WebKitScriptMessageReply* reply, JSCContext* js) : reply_(webkit_script_message_reply_ref(reply)) {
    js_ = static_cast<JSCContext*>(g_object_ref(js));
  }
  ~ReplyResolver() override {
    auto* reply = reply_;
    auto* js = js_;
    // The reply and context belong to the GUI thread; let them go there.
    runtime::post_to_gui([reply, js] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  // Written around the value's own text: a large answer (a drained queue) is not copied first.
  void resolve(const Json& value) override { send("{\"ok\":" + compact(value) + "}"); }
  void reject(const std::string& text) override { send("{\"err\":" + compact(Json(text)) + "}"); }
  void resolve_json_text(const std::string& json_text) override { send("{\"ok\":" + json_text + "}"); }

 private:
  void send(std::string text) {
    if (answered_.exchange(true)) return;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* js = static_cast<JSCContext*>(g_object_ref(js_));
    runtime::post_to_gui([reply, js, text = std::move(text)] {
      // Made from the bytes and their length: no scan for the end, and an answer in plain ASCII
      // (most are) becomes a one-byte string without a UTF-16 copy first. For a 1 MB answer that
      // is several milliseconds less on the GUI thread.
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      JSCValue* v = jsc_value_new_string_from_bytes(js, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  bridge::CommandCall origin;
  origin.window_label = "main";
  origin.resolver = std::make_shared<ReplyResolver>(reply, jsc_value_get_context(value));
  // The key says the main frame of our origin sent it; the view's address says the main
  // frame still shows our page.
  if (!impl->is_own_content(impl->view)) {
    origin.resolver->reject("Command calls are accepted only from the agent's own page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    origin.resolver->reject("malformed bridge message: not a text");
    return TRUE;
  }
  GBytes* raw = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(raw, &size));
  const std::string_view message(bytes ? bytes : "", size);
  if (!carries_key(message)) {
    g_bytes_unref(raw);
    origin.resolver->reject("Command calls are accepted only from the agent's own page");
    return TRUE;
  }
  std::string text(message.substr(frame_key().size() + 1));
  g_bytes_unref(raw);
  impl->intake->accept(std::move(text), std::move(origin));
  return TRUE;
}

#ifdef BRENZO_BENCH_RAW_BRIDGE
// Benchmark builds only: a handler that answers at once, the floor the bridge is measured
// against. Asked "gui-lag", it answers the longest gap between two ticks of a 1 ms timer on
// the GUI thread since it was last asked (in microseconds): how long the GUI thread was held.
gint64 g_last_tick = 0;
gint64 g_longest_gap = 0;

gboolean on_bench_tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  if (g_last_tick) g_longest_gap = std::max(g_longest_gap, now - g_last_tick);
  g_last_tick = now;
  return G_SOURCE_CONTINUE;
}

gboolean on_raw_bench_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  std::string answer;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    if (std::string_view(text.get()) == "gui-lag") {
      // The timer starts with the first question, so the plain round trips run without it.
      if (!g_last_tick) g_timeout_add(1, on_bench_tick, nullptr);
      answer = std::to_string(g_longest_gap);
      g_longest_gap = 0;
      g_last_tick = g_get_monotonic_time();
    }
  }
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}
#endif

}  // namespace

Result<void> Application::Impl::install_bridge(WebKitUserContentManager* ucm, const std::string& origin) {
  intake = std::make_unique<bridge::Intake>([this](bridge::CommandCall call) {
    auto resolver = call.resolver;
    const std::string cmd = call.cmd;
    try {
      dispatch(std::move(call), true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] command %s failed: %s\n", cmd.c_str(), e.what());
      resolver->reject("command " + cmd + " failed: " + e.what());
    }
  });
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kKeyedHandler).c_str(),
                   G_CALLBACK(on_bridge_message), this);
  if (frame_key().empty() ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kKeyedHandler, nullptr)) {
    return fail("the command bridge could not be registered");
  }
  const std::string pattern = origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* wrapper =
      webkit_user_script_new(wrapper_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, wrapper);
  webkit_user_script_unref(wrapper);
#ifdef BRENZO_BENCH_RAW_BRIDGE
  g_signal_connect(ucm, "script-message-with-reply-received::brenzoRawBench", G_CALLBACK(on_raw_bench_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "brenzoRawBench", nullptr);
#endif
  return {};
}

}  // namespace brenzo::shell
