// The vault and its commands when no Secret Service can be reached (run through
// tests/support/vault_no_keychain.sh: without a session bus, or on a bus without one).
// The in-memory copy must carry the run on its own.
#include <gtest/gtest.h>

#include "../../support/vault_test_util.hpp"
#include "commands/groups.hpp"
#include "shell/plugins/store.hpp"
#include "runtime/state_registry.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

namespace fs = std::filesystem;
using brenzo::testing::lines_with_prefix;
using brenzo::testing::NoFreeFileDescriptor;
using brenzo::testing::read_text;
using brenzo::testing::TempDir;
using brenzo::testing::write_text;
using plugins::store::Json;
using plugins::store::StoreCollection;

const std::string kUnavailable = "OS keychain unavailable: ";
const std::string kSaveLineEnd =
    ". The agent token is kept in memory for this session only and is NOT written to disk; sign-in will be "
    "required after a restart.";

std::vector<std::string> vault_lines(const std::string& err) { return lines_with_prefix(err, "[token-vault]"); }

class TokenVaultNoKeychain : public ::testing::Test {
 protected:
  TempDir tmp_;
  StoreCollection stores_{tmp_.path()};
  std::shared_ptr<TokenVault> vault_ = make_token_vault();
};

TEST_F(TokenVaultNoKeychain, SaveKeepsTheTokenInMemoryAndSaysWhy) {
  ::testing::internal::CaptureStderr();
  auto saved = vault_->save("tok-mem");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(saved.persisted);
  ASSERT_TRUE(saved.warning);
  EXPECT_EQ(saved.warning->rfind(kUnavailable, 0), 0u) << *saved.warning;
  EXPECT_GT(saved.warning->size(), kUnavailable.size());
  EXPECT_EQ(saved.warning->find("tok-mem"), std::string::npos);
  EXPECT_EQ(vault_lines(err), std::vector<std::string>{"[token-vault] ERROR: " + *saved.warning + kSaveLineEnd});

  // The rest of the run answers the token from memory, without a line.
  ::testing::internal::CaptureStderr();
  auto loaded = vault_->load(stores_);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.token, "tok-mem");
  EXPECT_FALSE(loaded.warning);
  EXPECT_TRUE(vault_lines(err).empty()) << err;
}

TEST_F(TokenVaultNoKeychain, EveryOperationFailsWithTheSameTextForTheWholeProcess) {
  auto first = vault_->save("a").warning;
  auto other = make_token_vault();
  auto second = other->save("b").warning;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  auto cleared = other->clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), *first);
}

TEST_F(TokenVaultNoKeychain, LoadWithNothingInMemoryAnswersTheWarning) {
  ::testing::internal::CaptureStderr();
  auto loaded = vault_->load(stores_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded.token);
  ASSERT_TRUE(loaded.warning);
  EXPECT_EQ(loaded.warning->rfind(kUnavailable, 0), 0u);
  EXPECT_EQ(vault_lines(err),
            std::vector<std::string>{"[token-vault] ERROR: " + *loaded.warning + ". No saved session can be restored."});
}

TEST_F(TokenVaultNoKeychain, ClearFailsButTheCopyInMemoryIsGone) {
  vault_->save("tok");
  ::testing::internal::CaptureStderr();
  auto cleared = vault_->clear();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().rfind(kUnavailable, 0), 0u);
  EXPECT_EQ(vault_lines(err), std::vector<std::string>{"[token-vault] ERROR: " + cleared.error()});
  EXPECT_FALSE(*vault_->cached_token.lock());
  // So the next load goes to the keychain, which is still not there.
  auto loaded = vault_->load(stores_);
  EXPECT_FALSE(loaded.token);
  EXPECT_TRUE(loaded.warning);
}

TEST_F(TokenVaultNoKeychain, ALegacyTokenMovesIntoMemoryAndLeavesTheFile) {
  fs::path file = tmp_.path() / "agent-config.json";
  write_text(file, R"({"themeMode":"dark","session":{"agentId":"a1","apiToken":"legacy \"tok\""}})");
  ::testing::internal::CaptureStderr();
  auto outcome = migrate_legacy_token(*vault_, stores_);
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(outcome.kind, LegacyMigrationKind::MigratedToMemoryOnly);
  EXPECT_EQ(outcome.warning.rfind(kUnavailable, 0), 0u);
  EXPECT_EQ(vault_lines(err), (std::vector<std::string>{
                                  "[token-vault] ERROR: " + outcome.warning + kSaveLineEnd,
                                  "[token-vault] legacy token migration: MigratedToMemoryOnly(" +
                                      quoted_literal(outcome.warning) + ")",
                              }));
  EXPECT_EQ(Json::parse(read_text(file)), Json::parse(R"({"themeMode":"dark","session":{"agentId":"a1"}})"));
  EXPECT_EQ(*vault_->cached_token.lock(), "legacy \"tok\"");
  EXPECT_EQ(vault_->load(stores_).token, "legacy \"tok\"");
}

TEST_F(TokenVaultNoKeychain, AStoreThatCannotBeOpenedIsTriedAgainNextTime) {
  write_text(tmp_.path() / "agent-config.json", R"({"session":{"apiToken":7}})");
  ::testing::internal::CaptureStderr();
  {
    NoFreeFileDescriptor exhausted;  // the file cannot be opened, through no fault of its own
    migrate_legacy_token(*vault_, stores_);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = vault_lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_EQ(lines[0].rfind("[token-vault] ERROR: could not open agent-config.json: ", 0), 0u) << lines[0];
  EXPECT_FALSE(*vault_->legacy_migrated.lock());

  ::testing::internal::CaptureStderr();
  auto outcome = migrate_legacy_token(*vault_, stores_);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.kind, LegacyMigrationKind::Stripped);
  EXPECT_EQ(vault_lines(err), std::vector<std::string>{"[token-vault] legacy token migration: Stripped"});
  EXPECT_TRUE(*vault_->legacy_migrated.lock());
}

TEST_F(TokenVaultNoKeychain, AReducedSessionThatCannotBeWrittenIsReportedAndTheFlagStillSet) {
  // The store's directory cannot be created (a file stands where its parent should be),
  // so the store lives in memory only and every save fails.
  StoreCollection stores(tmp_.path() / "blocker" / "app");
  auto opened = stores.load("agent-config.json");
  ASSERT_TRUE(opened) << opened.error();
  write_text(tmp_.path() / "blocker", "");
  ASSERT_TRUE(opened->second->set("session", Json{{"agentId", "a1"}, {"apiToken", ""}}));

  ::testing::internal::CaptureStderr();
  auto outcome = migrate_legacy_token(*vault_, stores);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.kind, LegacyMigrationKind::Stripped);
  auto lines = vault_lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0].rfind("[token-vault] ERROR: could not remove the plain-text token from agent-config.json: ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "[token-vault] legacy token migration: Stripped");
  EXPECT_TRUE(*vault_->legacy_migrated.lock());
  EXPECT_EQ(opened->second->get("session"), (Json{{"agentId", "a1"}}));
}

// ---- The commands ----

class TokenCommandsNoKeychain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!runtime::states().try_get<TokenVault>()) runtime::states().manage<TokenVault>(make_token_vault());
  }
  void SetUp() override { runtime::states().get<TokenVault>().set_cached_token(std::nullopt); }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    for (auto& def : commands::token_commands()) {
      if (def.name == name) {
        bridge::CommandCall c;
        c.cmd = name;
        c.args = std::move(args);
        return def.handler(c);
      }
    }
    return fail("no command " + name);
  }
};

TEST_F(TokenCommandsNoKeychain, SaveSucceedsWithAWarningAndLoadAnswersFromMemory) {
  auto saved = call("save_agent_token", {{"token", "tok-2"}, {"ignored", 1}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["persisted"], false);
  ASSERT_TRUE((*saved)["warning"].is_string());
  EXPECT_EQ((*saved)["warning"].get<std::string>().rfind(kUnavailable, 0), 0u);
  EXPECT_EQ(saved->begin().key(), "persisted");

  auto loaded = call("load_agent_token");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->dump(), R"({"token":"tok-2","warning":null})");

  auto cleared = call("clear_agent_token");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), (*saved)["warning"].get<std::string>());
}

}  // namespace
}  // namespace brenzo::token_vault
