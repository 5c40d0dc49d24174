// The token vault against gnome-keyring when the login keyring is locked, when the daemon
// is replaced in the middle of a run, and when an unlock prompt is refused or left open
// (run through tests/support/keyring_session.sh).
#include <gtest/gtest.h>

#include "../../support/keyring_control.hpp"
#include "../../support/vault_test_util.hpp"
#include "shell/plugins/store.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

namespace fs = std::filesystem;
using brenzo::testing::keychain_value;
using brenzo::testing::lock_login_keyring;
using brenzo::testing::login_keyring_locked;
using brenzo::testing::MockPrompter;
using brenzo::testing::plant_keychain;
using brenzo::testing::replace_keyring_daemon;
using brenzo::testing::secrets_owner;
using brenzo::testing::TempDir;
using brenzo::testing::wipe_keychain;
using brenzo::testing::write_text;
using plugins::store::Json;
using plugins::store::StoreCollection;

// The agent's entry holding only the given token (none: no entry), and no marker left by
// an earlier test.
void start_with(const char* token) {
  wipe_keychain();
  fs::remove(plugins::store::app_data_dir() / kStaleMarkerFile);
  if (token) {
    ASSERT_TRUE(plant_keychain(token));
  }
}

// Where the keyring daemon sends its unlock prompts: to no prompter that can show itself
// (a desktop without one, or a session without a display), or to the mock prompter.
enum class Prompter { None, Mock };

// A restart of the desktop session: a new daemon with the login keyring unlocked.
void restart_unlocked(Prompter p) {
  replace_keyring_daemon(p == Prompter::Mock ? std::optional(MockPrompter::instance().bus_name()) : std::nullopt);
}

void use_prompter(Prompter p) {
  static std::optional<Prompter> current;  // the harness's daemon is replaced on first use
  if (current == p) return;
  restart_unlocked(p);
  current = p;
}

enum class Op { Save, Clear, Load };

// An operation's outcome as the token commands would answer it.
std::string outcome(Op op, TokenVault& vault, StoreCollection& stores) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  switch (op) {
    case Op::Save: {
      auto r = vault.save("newer");
      return Json{{"persisted", r.persisted}, {"warning", text(r.warning)}}.dump();
    }
    case Op::Clear: {
      auto r = vault.clear();
      return r ? "null" : "error: " + r.error();
    }
    case Op::Load: {
      auto r = vault.load(stores);
      return Json{{"token", text(r.token)}, {"warning", text(r.warning)}}.dump();
    }
  }
  return "";
}

enum class Answer { Password, Cancel };

struct LockedCase {
  const char* name;
  Prompter prompter;
  std::vector<Answer> answers;  // queued at the mock prompter, one per prompt expected
  Op op;
  std::string answer;
  std::optional<std::string> after_restart;  // what the next run's load finds, keyring unlocked
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class LockedKeyring : public ::testing::TestWithParam<LockedCase> {
 protected:
  void SetUp() override {
    use_prompter(GetParam().prompter);
    start_with("older");  // a token from an earlier sign-in
    lock_login_keyring();
  }
  void TearDown() override {
    if (login_keyring_locked()) restart_unlocked(GetParam().prompter);
    wipe_keychain();
    fs::remove(plugins::store::app_data_dir() / kStaleMarkerFile);
  }

  TempDir tmp_;
  StoreCollection stores_{tmp_.path()};
};

TEST_P(LockedKeyring, UnlocksThroughThePromptOrFailsAndNeverHandsOutTheOlderToken) {
  const auto& c = GetParam();
  for (Answer a : c.answers) {
    if (a == Answer::Password) MockPrompter::instance().expect_password();
    else MockPrompter::instance().expect_cancel();
  }
  auto vault = make_token_vault();
  std::string daemon = secrets_owner();
  EXPECT_EQ(outcome(c.op, *vault, stores_), c.answer);
  EXPECT_EQ(secrets_owner(), daemon) << "the keyring daemon left the bus";
  if (c.prompter == Prompter::Mock) {
    EXPECT_FALSE(MockPrompter::instance().expecting()) << "a prompt was not shown";
  }

  restart_unlocked(c.prompter);
  TempDir next_tmp;
  StoreCollection next_stores(next_tmp.path());
  EXPECT_EQ(make_token_vault()->load(next_stores).token, c.after_restart);
  EXPECT_EQ(keychain_value(), c.after_restart);
}

const std::string kNotUnlocked = "the keychain is locked and was not unlocked";
const std::string kSaved = R"({"persisted":true,"warning":null})";
const std::string kSaveRefused =
    R"({"persisted":false,"warning":"could not write to the OS keychain: )" + kNotUnlocked + R"("})";
const std::string kClearRefused = "error: could not delete from the OS keychain: " + kNotUnlocked;
const std::string kLoaded = R"({"token":"older","warning":null})";
const std::string kLoadRefused =
    R"({"token":null,"warning":"could not read from the OS keychain: )" + kNotUnlocked + R"("})";
const auto kPw = Answer::Password;
const auto kNo = Answer::Cancel;

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LockedKeyring,
    ::testing::Values(
        // A save unlocks, then replaces the older token. Refused, the write and its
        // follow-up delete each ask once; the older token stays locked in the keychain,
        // but the next run removes it instead of restoring it.
        LockedCase{"SaveUnlocked", Prompter::Mock, {kPw}, Op::Save, kSaved, "newer"},
        LockedCase{"SaveRefused", Prompter::Mock, {kNo, kNo}, Op::Save, kSaveRefused, std::nullopt},
        LockedCase{"SaveWithoutPrompter", Prompter::None, {}, Op::Save, kSaveRefused, std::nullopt},
        // Sign-out and session end.
        LockedCase{"ClearUnlocked", Prompter::Mock, {kPw}, Op::Clear, "null", std::nullopt},
        LockedCase{"ClearRefused", Prompter::Mock, {kNo}, Op::Clear, kClearRefused, std::nullopt},
        LockedCase{"ClearWithoutPrompter", Prompter::None, {}, Op::Clear, kClearRefused, std::nullopt},
        // Session restore: a refused read removes nothing.
        LockedCase{"LoadUnlocked", Prompter::Mock, {kPw}, Op::Load, kLoaded, "older"},
        LockedCase{"LoadRefused", Prompter::Mock, {kNo}, Op::Load, kLoadRefused, "older"},
        LockedCase{"LoadWithoutPrompter", Prompter::None, {}, Op::Load, kLoadRefused, "older"}),
    [](const auto& info) { return std::string(info.param.name); });

// The legacy move on a locked keyring keeps the token in memory; the next run, with the
// keyring unlocked, must not restore the legacy session with the older token.
TEST(LockedKeyringLegacyMove, TheNextRunDoesNotAnswerTheOlderToken) {
  use_prompter(Prompter::None);
  start_with("older");
  lock_login_keyring();
  TempDir tmp;
  StoreCollection stores(tmp.path());
  write_text(tmp.path() / "agent-config.json", R"({"session":{"agentId":"a1","apiToken":"legacy-tok"}})");

  auto loaded = make_token_vault()->load(stores);
  EXPECT_EQ(loaded.token, "legacy-tok");
  EXPECT_EQ(loaded.warning, std::nullopt);

  restart_unlocked(Prompter::None);
  StoreCollection next_stores(tmp.path());
  EXPECT_EQ(make_token_vault()->load(next_stores).token, std::nullopt);
  EXPECT_EQ(keychain_value(), std::nullopt);
  wipe_keychain();
}

// A prompt nobody answers holds the operation only until its time is up. It is left open
// (dismissing it would take gnome-keyring off the bus), so a late answer still unlocks.
TEST(UnansweredPrompt, TheOperationFailsWhenItsTimeIsUpAndTheKeyringStaysUp) {
  use_prompter(Prompter::Mock);
  start_with("older");
  lock_login_keyring();
  auto& prompter = MockPrompter::instance();
  prompter.set_delay(std::chrono::seconds(8));  // the person answers late
  prompter.expect_password();
  TempDir tmp;
  TokenVault vault(std::make_unique<OsKeychain>(kService, kAccount, tmp.path() / kStaleMarkerFile,
                                                KeychainLimits{std::chrono::seconds(25), std::chrono::seconds(2)}));
  std::string daemon = secrets_owner();

  auto cleared = vault.clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "could not delete from the OS keychain: the unlock prompt was not answered within 2 seconds");
  for (int i = 0; i < 300 && prompter.prompting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  prompter.set_delay(std::chrono::milliseconds(0));
  EXPECT_FALSE(prompter.prompting()) << "the prompt was never answered";
  EXPECT_EQ(secrets_owner(), daemon) << "the keyring daemon left the bus";
  EXPECT_FALSE(login_keyring_locked());
  EXPECT_EQ(keychain_value(), "older");
  wipe_keychain();
}

// ---- The daemon replaced in the middle of a run ----

struct RestartCase {
  const char* name;
  Op op;
  std::string answer;
  std::optional<std::string> keychain;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ReplacedDaemon : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ReplacedDaemon, TheNextOperationReachesTheNewDaemon) {
  const auto& c = GetParam();
  use_prompter(Prompter::None);
  start_with(nullptr);
  auto vault = make_token_vault();
  ASSERT_TRUE(vault->save("older").persisted);

  replace_keyring_daemon(std::nullopt);
  vault->set_cached_token(std::nullopt);  // so load goes to the keychain
  TempDir tmp;
  StoreCollection stores(tmp.path());
  EXPECT_EQ(outcome(c.op, *vault, stores), c.answer);
  EXPECT_EQ(keychain_value(), c.keychain);
  wipe_keychain();
}

INSTANTIATE_TEST_SUITE_P(Operations, ReplacedDaemon,
                         ::testing::Values(RestartCase{"Save", Op::Save, kSaved, "newer"},
                                           RestartCase{"Clear", Op::Clear, "null", std::nullopt},
                                           RestartCase{"Load", Op::Load, kLoaded, "older"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenzo::token_vault
