#pragma once
// Driving gnome-keyring on the test's private session bus (tests/support/keyring_session.sh):
// lock the login keyring through the Secret Service, replace the daemon as a desktop crash
// or restart would, and answer its unlock prompts in place of the person at the desk.
//
// The prompts are answered by gcr's mock system prompter, which ships in libgcr-base-3 (the
// library gnome-keyring itself prompts through) and speaks the real prompter protocol,
// secret exchange included. gnome-keyring sends its prompts to the prompter named by
// GNOME_KEYRING_TEST_PROMPTER; without one it asks the desktop's gcr-prompter, which
// cannot show itself without a display, so the prompt ends as dismissed.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "vault_test_util.hpp"

namespace brenzo::testing {

inline const char* const kKeyringPassword = "testpass";

// The agent's keychain entry as any other program on the desktop sees it (secret-tool).
inline const std::string kEntryAttributes = "service com.brenzo.desktop-agent account agent-token";

inline std::optional<std::string> keychain_value() {
  auto r = run_shell("secret-tool lookup " + kEntryAttributes + " 2>/dev/null");
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// Stores a value of printf's format text (escapes allowed) under the agent's entry.
inline bool plant_keychain(const std::string& printf_format) {
  return run_shell("printf '" + printf_format + "' | secret-tool store --label=planted " + kEntryAttributes).status == 0;
}

inline void wipe_keychain() { run_shell("secret-tool clear " + kEntryAttributes + " 2>/dev/null"); }

// The bus name that owns org.freedesktop.secrets now; empty when none.
inline std::string secrets_owner() {
  auto r = run_shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null | "
      "sed -n 's/^ *string \"\\(.*\\)\"$/\\1/p'");
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

inline bool login_keyring_locked() {
  auto r = run_shell(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login "
      "--method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>&1");
  return r.out.find("<true>") != std::string::npos;
}

// Locks the login keyring with the Secret Service's Lock method, as the desktop does after
// a while or on demand.
inline void lock_login_keyring() {
  auto r = run_shell(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" 2>&1");
  if (r.status != 0 || !login_keyring_locked()) throw std::runtime_error("could not lock the login keyring: " + r.out);
}

// Replaces the running daemon with a new one that opens the login keyring from disk,
// unlocked with the password, and sends its prompts to the given prompter (none: the
// desktop's, which cannot be shown here).
inline void replace_keyring_daemon(const std::optional<std::string>& prompter) {
  std::string before = secrets_owner();
  std::string env = prompter ? "GNOME_KEYRING_TEST_PROMPTER='" + *prompter + "' " : "env -u GNOME_KEYRING_TEST_PROMPTER ";
  auto r = run_shell("printf %s " + std::string(kKeyringPassword) + " | " + env +
                     "gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1");
  if (r.status != 0) throw std::runtime_error("gnome-keyring-daemon --replace failed");
  for (int i = 0; i < 100; ++i) {  // up to 10 s for the new daemon to own the name
    std::string now = secrets_owner();
    if (!now.empty() && now != before && !login_keyring_locked()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the new gnome-keyring-daemon did not take over org.freedesktop.secrets");
}

// gcr's mock prompter, loaded from the library gnome-keyring uses. One per process; it
// answers each prompt with the next queued answer (none queued: the prompt is cancelled).
class MockPrompter {
 public:
  static MockPrompter& instance() {
    static MockPrompter* p = new MockPrompter;  // its thread serves until the process ends
    return *p;
  }
  const std::string& bus_name() const { return bus_name_; }
  void expect_password() { expect_password_ok_(kKeyringPassword, nullptr); }
  void expect_cancel() { expect_password_cancel_(); }
  bool expecting() const { return is_expecting_() != 0; }
  bool prompting() const { return is_prompting_() != 0; }
  void set_delay(std::chrono::milliseconds d) { set_delay_msec_(static_cast<unsigned>(d.count())); }

 private:
  MockPrompter() {
    void* lib = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) throw std::runtime_error(std::string("libgcr-base-3 not found: ") + ::dlerror());
    load(lib, "gcr_mock_prompter_start", start_);
    load(lib, "gcr_mock_prompter_expect_password_ok", expect_password_ok_);
    load(lib, "gcr_mock_prompter_expect_password_cancel", expect_password_cancel_);
    load(lib, "gcr_mock_prompter_is_expecting", is_expecting_);
    load(lib, "gcr_mock_prompter_is_prompting", is_prompting_);
    load(lib, "gcr_mock_prompter_set_delay_msec", set_delay_msec_);
    bus_name_ = start_();
  }
  template <class F>
  static void load(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn) throw std::runtime_error(std::string("libgcr-base-3 lacks ") + name);
  }

  const char* (*start_)() = nullptr;
  void (*expect_password_ok_)(const char*, const char*, ...) = nullptr;
  void (*expect_password_cancel_)() = nullptr;
  int (*is_expecting_)() = nullptr;
  int (*is_prompting_)() = nullptr;
  void (*set_delay_msec_)(unsigned) = nullptr;
  std::string bus_name_;
};

}  // namespace brenzo::testing
