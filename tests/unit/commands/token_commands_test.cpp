// The token commands through the dispatcher. The vault here sits on a scripted keychain
// so each answer path (write refused, delete refused, a task that fails) can be reached;
// the same commands against gnome-keyring are in tests/integration/token_vault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "../../support/test_resolver.hpp"
#include "../../support/vault_test_util.hpp"
#include "commands/invoke_handler.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state_registry.hpp"
#include "token_vault/token_vault.hpp"

namespace cmd = brenzo::commands;
namespace tv = brenzo::token_vault;

namespace {

// Keeps its entry in memory and fails or throws on demand.
struct ScriptedKeychain : tv::KeychainBackend {
  std::mutex mu;
  std::optional<std::string> stored;
  std::optional<std::string> write_error, delete_error, read_error;
  bool throw_on_write = false;
  int writes = 0, deletes = 0, reads = 0;

  brenzo::Result<std::optional<std::string>> read_keychain() override {
    std::lock_guard<std::mutex> l(mu);
    ++reads;
    if (read_error) return brenzo::fail(*read_error);
    return stored;
  }
  brenzo::Result<void> write_keychain(const std::string& token) override {
    std::lock_guard<std::mutex> l(mu);
    ++writes;
    if (throw_on_write) throw std::runtime_error("keychain client broke");
    if (write_error) return brenzo::fail(*write_error);
    stored = token;
    return {};
  }
  brenzo::Result<void> delete_keychain() override {
    std::lock_guard<std::mutex> l(mu);
    ++deletes;
    if (delete_error) return brenzo::fail(*delete_error);
    stored.reset();
    return {};
  }
};

class TokenCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The load's migration opens the store file in the data directory: keep it private.
    static brenzo::testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    if (!brenzo::runtime::states().try_get<tv::TokenVault>()) {
      auto backend = std::make_unique<ScriptedKeychain>();
      keychain_ = backend.get();
      brenzo::runtime::states().manage<tv::TokenVault>(std::make_shared<tv::TokenVault>(std::move(backend)));
    }
  }
  void SetUp() override {
    ASSERT_NE(keychain_, nullptr) << "another test registered the vault first";
    vault().set_cached_token(std::nullopt);
    std::lock_guard<std::mutex> l(keychain_->mu);
    keychain_->stored.reset();
    keychain_->write_error.reset();
    keychain_->delete_error.reset();
    keychain_->read_error.reset();
    keychain_->throw_on_write = false;
    keychain_->writes = keychain_->deletes = keychain_->reads = 0;
  }

  static tv::TokenVault& vault() { return brenzo::runtime::states().get<tv::TokenVault>(); }

  // The answer: (ok, compact JSON or error text).
  std::pair<bool, std::string> ask(const std::string& name, brenzo::bridge::Json args = brenzo::bridge::Json::object()) {
    auto resolver = std::make_shared<brenzo::testing::CapturingResolver>();
    brenzo::bridge::CommandCall c;
    c.cmd = name;
    c.args = std::move(args);
    c.resolver = resolver;
    EXPECT_TRUE(cmd::invoke_handler(std::move(c)));
    auto a = resolver->wait(std::chrono::seconds(20));
    if (!a) return {false, "<no answer>"};
    EXPECT_EQ(resolver->answers(), 1);
    return *a;
  }

  static inline ScriptedKeychain* keychain_ = nullptr;
};

TEST_F(TokenCommands, AnswersAreCompactRecordsWithBothKeysInOrder) {
  EXPECT_EQ(ask("load_agent_token"), std::make_pair(true, std::string(R"({"token":null,"warning":null})")));
  EXPECT_EQ(ask("save_agent_token", {{"token", "tok"}, {"other", 1}}),
            std::make_pair(true, std::string(R"({"persisted":true,"warning":null})")));
  EXPECT_EQ(keychain_->stored, "tok");
  EXPECT_EQ(ask("load_agent_token"), std::make_pair(true, std::string(R"({"token":"tok","warning":null})")));
  EXPECT_EQ(ask("clear_agent_token"), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(keychain_->stored);
  EXPECT_EQ(ask("load_agent_token"), std::make_pair(true, std::string(R"({"token":null,"warning":null})")));
}

TEST_F(TokenCommands, ABadTokenArgumentIsRefusedBeforeTheVault) {
  struct Case {
    brenzo::bridge::Json args;
    std::string error;
  };
  const Case cases[] = {
      {brenzo::bridge::Json::object(),
       "invalid args `token` for command `save_agent_token`: command save_agent_token missing required key token"},
      {brenzo::bridge::Json{{"token", nullptr}},
       "invalid args `token` for command `save_agent_token`: invalid type: null, expected a string"},
      {brenzo::bridge::Json::parse(R"({"token": 12})"),
       "invalid args `token` for command `save_agent_token`: invalid type: integer `12`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("save_agent_token", c.args), std::make_pair(false, c.error));
  }
  EXPECT_EQ(keychain_->writes, 0);
  EXPECT_FALSE(*vault().cached_token.lock());
}

TEST_F(TokenCommands, ARefusedWriteIsAWarningAndLeavesNoEntryBehind) {
  keychain_->stored = "older-token";
  keychain_->write_error = "could not write to the OS keychain: disk full";
  ::testing::internal::CaptureStderr();
  auto saved = ask("save_agent_token", {{"token", "new-token"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved, std::make_pair(true, std::string(
                                            R"({"persisted":false,"warning":"could not write to the OS keychain: disk full"})")));
  EXPECT_FALSE(keychain_->stored);  // the older token is not restored by the next start
  EXPECT_EQ(err.find("new-token"), std::string::npos);
  EXPECT_EQ(brenzo::testing::lines_with_prefix(err, "[token-vault]"),
            std::vector<std::string>{"[token-vault] ERROR: could not write to the OS keychain: disk full. The agent "
                                     "token is kept in memory for this session only and is NOT written to disk; "
                                     "sign-in will be required after a restart."});
  EXPECT_EQ(ask("load_agent_token"), std::make_pair(true, std::string(R"({"token":"new-token","warning":null})")));
  EXPECT_EQ(keychain_->reads, 0);
}

TEST_F(TokenCommands, ARefusedWriteAndARefusedDeleteStillAnswerTheWritesText) {
  keychain_->write_error = "could not write to the OS keychain: denied";
  keychain_->delete_error = "could not delete from the OS keychain: denied";
  ::testing::internal::CaptureStderr();
  auto saved = ask("save_agent_token", {{"token", "t"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved.second, R"({"persisted":false,"warning":"could not write to the OS keychain: denied"})");
  EXPECT_EQ(brenzo::testing::lines_with_prefix(err, "[token-vault]").size(), 1u) << err;
}

TEST_F(TokenCommands, ARefusedDeleteFailsClearWithItsText) {
  vault().set_cached_token("tok");
  keychain_->delete_error = "could not delete from the OS keychain: denied";
  ::testing::internal::CaptureStderr();
  auto cleared = ask("clear_agent_token");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cleared, std::make_pair(false, std::string("could not delete from the OS keychain: denied")));
  EXPECT_EQ(brenzo::testing::lines_with_prefix(err, "[token-vault]"),
            std::vector<std::string>{"[token-vault] ERROR: could not delete from the OS keychain: denied"});
  EXPECT_FALSE(*vault().cached_token.lock());
}

TEST_F(TokenCommands, AFailedReadIsAWarningWithoutAToken) {
  keychain_->read_error = "could not read from the OS keychain: locked";
  ::testing::internal::CaptureStderr();
  auto loaded = ask("load_agent_token");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded, std::make_pair(true, std::string(R"({"token":null,"warning":"could not read from the OS keychain: locked"})")));
  EXPECT_EQ(brenzo::testing::lines_with_prefix(err, "[token-vault]"),
            std::vector<std::string>{
                "[token-vault] ERROR: could not read from the OS keychain: locked. No saved session can be restored."});
}

TEST_F(TokenCommands, ATaskThatFailsIsAnsweredWithTheRuntimesDescription) {
  keychain_->throw_on_write = true;
  auto saved = ask("save_agent_token", {{"token", "tok"}});
  EXPECT_FALSE(saved.first);
  EXPECT_EQ(saved.second, brenzo::runtime::panic_description(
                              std::make_exception_ptr(std::runtime_error("keychain client broke"))));
  // What the save had done before it failed stays: the token is in memory.
  EXPECT_EQ(*vault().cached_token.lock(), "tok");
}

}  // namespace
