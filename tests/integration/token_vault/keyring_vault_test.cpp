// The token vault, its commands and the legacy migration against gnome-keyring as the
// Secret Service (run through tests/support/keyring_session.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "../../support/keyring_control.hpp"
#include "../../support/vault_test_util.hpp"
#include "commands/groups.hpp"
#include "shell/plugins/store.hpp"
#include "runtime/state_registry.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

namespace fs = std::filesystem;
using brenzo::testing::keychain_value;
using brenzo::testing::lines_with_prefix;
using brenzo::testing::read_text;
using brenzo::testing::run_shell;
using brenzo::testing::TempDir;
using brenzo::testing::wipe_keychain;
using brenzo::testing::write_text;
using plugins::store::Json;
using plugins::store::StoreCollection;

const std::string kAttrs = brenzo::testing::kEntryAttributes;

void plant(const std::string& printf_bytes) { ASSERT_TRUE(brenzo::testing::plant_keychain(printf_bytes)); }

std::vector<std::string> vault_lines(const std::string& err) { return lines_with_prefix(err, "[token-vault]"); }

class TokenVaultKeyring : public ::testing::Test {
 protected:
  void SetUp() override { wipe_keychain(); }
  void TearDown() override { wipe_keychain(); }

  TempDir tmp_;
  StoreCollection stores_{tmp_.path()};
  std::shared_ptr<TokenVault> vault_ = make_token_vault();
};

TEST_F(TokenVaultKeyring, TheVaultIsAssembledForTheAgentsEntry) {
  auto* os = dynamic_cast<OsKeychain*>(vault_->backend.get());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->service, "com.brenzo.desktop-agent");
  EXPECT_EQ(os->account, "agent-token");
  EXPECT_FALSE(*vault_->cached_token.lock());
  EXPECT_FALSE(*vault_->legacy_migrated.lock());
}

TEST_F(TokenVaultKeyring, ASavedTokenIsInTheKeychainAndComesBackInALaterRun) {
  ::testing::internal::CaptureStderr();
  auto saved = vault_->save("tok-abc.123");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(saved.persisted);
  EXPECT_FALSE(saved.warning);
  EXPECT_TRUE(vault_lines(err).empty()) << err;
  EXPECT_EQ(keychain_value(), "tok-abc.123");

  // The item carries exactly the two attributes and a readable label.
  auto found = run_shell("secret-tool search --all " + kAttrs + " 2>&1");
  EXPECT_NE(found.out.find("label = Brenzotrak Agent sign-in token"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("attribute.service = com.brenzo.desktop-agent"), std::string::npos);
  EXPECT_NE(found.out.find("attribute.account = agent-token"), std::string::npos);
  EXPECT_EQ(found.out.find("xdg:schema"), std::string::npos);

  // A vault with nothing in memory, as in a new process, reads it from the keychain.
  auto fresh = make_token_vault();
  auto loaded = fresh->load(stores_);
  EXPECT_EQ(loaded.token, "tok-abc.123");
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(*fresh->cached_token.lock(), "tok-abc.123");
}

// Runs in a child process started by the test below; skipped otherwise.
TEST(TokenVaultChildProcess, LoadsWhatTheParentSaved) {
  const char* expected = std::getenv("BRENZO_VAULT_CHILD_EXPECT");
  if (!expected) GTEST_SKIP() << "only run as the child of ATokenSavedByOneProcessIsLoadedByTheNext";
  TempDir tmp;
  StoreCollection stores(tmp.path());
  auto loaded = make_token_vault()->load(stores);
  EXPECT_EQ(loaded.token, std::string(expected));
  EXPECT_FALSE(loaded.warning);
}

TEST_F(TokenVaultKeyring, ATokenSavedByOneProcessIsLoadedByTheNext) {
  ASSERT_TRUE(vault_->save("tok-across-processes").persisted);
  auto child = run_shell("BRENZO_VAULT_CHILD_EXPECT=tok-across-processes /proc/" + std::to_string(::getpid()) +
                         "/exe --gtest_filter=TokenVaultChildProcess.LoadsWhatTheParentSaved 2>&1");
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST_F(TokenVaultKeyring, OnceATokenIsKnownLoadAnswersItFromMemory) {
  plant("from-keychain");
  EXPECT_EQ(vault_->load(stores_).token, "from-keychain");
  // Another program changes or removes the entry: this run keeps what it knows.
  plant("changed-elsewhere");
  EXPECT_EQ(vault_->load(stores_).token, "from-keychain");
  wipe_keychain();
  EXPECT_EQ(vault_->load(stores_).token, "from-keychain");
}

TEST_F(TokenVaultKeyring, NothingStoredAnswersNoTokenNoWarningAndNoLine) {
  ::testing::internal::CaptureStderr();
  auto loaded = vault_->load(stores_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded.token);
  EXPECT_FALSE(loaded.warning);
  EXPECT_TRUE(vault_lines(err).empty()) << err;
}

TEST_F(TokenVaultKeyring, AnEmptyTokenIsATokenNotNothing) {
  EXPECT_TRUE(vault_->save("").persisted);
  EXPECT_EQ(keychain_value(), "");
  auto fresh = make_token_vault();
  auto loaded = fresh->load(stores_);
  ASSERT_TRUE(loaded.token);
  EXPECT_EQ(*loaded.token, "");
  EXPECT_FALSE(loaded.warning);
}

TEST_F(TokenVaultKeyring, ASecondSaveReplacesTheFirst) {
  ASSERT_TRUE(vault_->save("first").persisted);
  ASSERT_TRUE(vault_->save("second").persisted);
  EXPECT_EQ(keychain_value(), "second");
  auto found = run_shell("secret-tool search --all " + kAttrs + " 2>&1 | grep -c '^label = '");
  EXPECT_EQ(found.out, "1\n");
  EXPECT_EQ(make_token_vault()->load(stores_).token, "second");
}

TEST_F(TokenVaultKeyring, AStoredValueThatIsNotUtf8IsAReadFailure) {
  plant("\\377\\376tok");
  ::testing::internal::CaptureStderr();
  auto loaded = vault_->load(stores_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded.token);
  ASSERT_TRUE(loaded.warning);
  EXPECT_EQ(loaded.warning->rfind("could not read from the OS keychain: ", 0), 0u) << *loaded.warning;
  EXPECT_EQ(vault_lines(err),
            std::vector<std::string>{"[token-vault] ERROR: " + *loaded.warning + ". No saved session can be restored."});
  EXPECT_FALSE(*vault_->cached_token.lock());
}

TEST_F(TokenVaultKeyring, ClearRemovesTheEntryAndTheCopyInMemory) {
  ASSERT_TRUE(vault_->save("tok").persisted);
  ::testing::internal::CaptureStderr();
  auto cleared = vault_->clear();
  auto again = vault_->clear();  // nothing stored: still done, still no line
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(again);
  EXPECT_TRUE(vault_lines(err).empty()) << err;
  EXPECT_FALSE(keychain_value());
  EXPECT_FALSE(*vault_->cached_token.lock());
  EXPECT_FALSE(vault_->load(stores_).token);
}

// ---- Legacy migration ----

struct MigrationCase {
  const char* name;
  const char* file;               // agent-config.json before; nullptr = no file
  const char* file_after;         // expected content after (JSON), nullptr = unchanged bytes
  std::vector<std::string> lines; // [token-vault] lines
  std::optional<std::string> keychain;
  std::optional<std::string> cached;
};

class TokenVaultMigration : public TokenVaultKeyring, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(TokenVaultMigration, MovesALegacyTokenOnceAndLeavesEverythingElse) {
  const auto& c = GetParam();
  fs::path file = tmp_.path() / "agent-config.json";
  if (c.file) write_text(file, c.file);

  ::testing::internal::CaptureStderr();
  migrate_legacy_token(*vault_, stores_);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(vault_lines(err), c.lines) << err;
  EXPECT_TRUE(*vault_->legacy_migrated.lock());
  if (!c.file) {
    EXPECT_FALSE(fs::exists(file));
  } else if (!c.file_after) {
    EXPECT_EQ(read_text(file), c.file);
  } else {
    EXPECT_EQ(Json::parse(read_text(file)), Json::parse(c.file_after));
    EXPECT_EQ(read_text(file).find("apiToken"), std::string::npos);
  }
  EXPECT_EQ(keychain_value(), c.keychain);
  EXPECT_EQ(*vault_->cached_token.lock(), c.cached);

  // A second run in the same process only opens the store.
  std::string before = c.file ? read_text(file) : "";
  ::testing::internal::CaptureStderr();
  migrate_legacy_token(*vault_, stores_);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(vault_lines(err).empty()) << err;
  if (c.file) {
    EXPECT_EQ(read_text(file), before);
  }
}

const std::string kOutcome = "[token-vault] legacy token migration: ";

INSTANTIATE_TEST_SUITE_P(
    Sessions, TokenVaultMigration,
    ::testing::Values(
        MigrationCase{"NoFile", nullptr, nullptr, {}, std::nullopt, std::nullopt},
        MigrationCase{"NoSession", R"({"themeMode": "dark"})", nullptr, {}, std::nullopt, std::nullopt},
        MigrationCase{"SessionIsText", R"({"session": "apiToken"})", nullptr, {}, std::nullopt, std::nullopt},
        MigrationCase{"SessionIsArray", R"({"session": ["apiToken"]})", nullptr, {}, std::nullopt, std::nullopt},
        MigrationCase{"NoApiToken", R"({"session": {"agentId": "a1"}})", nullptr, {}, std::nullopt, std::nullopt},
        MigrationCase{"EmptySession", R"({"session": {}})", nullptr, {}, std::nullopt, std::nullopt},
        MigrationCase{"TextToken",
                      R"({"themeMode":"light","session":{"agentId":"a1","apiToken":"legacy-tok","orgName":"O"}})",
                      R"({"themeMode":"light","session":{"agentId":"a1","orgName":"O"}})",
                      {kOutcome + "Migrated"}, "legacy-tok", "legacy-tok"},
        MigrationCase{"EmptyText", R"({"session":{"apiToken":"","agentId":"a1"}})", R"({"session":{"agentId":"a1"}})",
                      {kOutcome + "Stripped"}, std::nullopt, std::nullopt},
        MigrationCase{"Null", R"({"session":{"apiToken":null}})", R"({"session":{}})", {kOutcome + "Stripped"},
                      std::nullopt, std::nullopt},
        MigrationCase{"Number", R"({"session":{"apiToken":42,"x":true}})", R"({"session":{"x":true}})",
                      {kOutcome + "Stripped"}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenVaultKeyring, TwoRunsAtOnceMoveTheTokenOnce) {
  write_text(tmp_.path() / "agent-config.json", R"({"session":{"agentId":"a1","apiToken":"legacy-tok"}})");
  ::testing::internal::CaptureStderr();
  LegacyMigration a, b;
  std::thread t1([&] { a = migrate_legacy_token(*vault_, stores_); });
  std::thread t2([&] { b = migrate_legacy_token(*vault_, stores_); });
  t1.join();
  t2.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  int migrated = (a.kind == LegacyMigrationKind::Migrated) + (b.kind == LegacyMigrationKind::Migrated);
  int not_needed = (a.kind == LegacyMigrationKind::NotNeeded) + (b.kind == LegacyMigrationKind::NotNeeded);
  EXPECT_EQ(migrated, 1);
  EXPECT_EQ(not_needed, 1);
  EXPECT_EQ(vault_lines(err), std::vector<std::string>{kOutcome + "Migrated"});
  EXPECT_EQ(keychain_value(), "legacy-tok");
  EXPECT_EQ(Json::parse(read_text(tmp_.path() / "agent-config.json")), Json::parse(R"({"session":{"agentId":"a1"}})"));
}

TEST_F(TokenVaultKeyring, LoadMovesALegacyTokenFirstAndAnswersIt) {
  write_text(tmp_.path() / "agent-config.json", R"({"session":{"apiToken":"legacy-tok"}})");
  auto loaded = vault_->load(stores_);
  EXPECT_EQ(loaded.token, "legacy-tok");
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(keychain_value(), "legacy-tok");
  // The page's view of the same store no longer has the member either.
  auto rid = stores_.rid_of("agent-config.json");
  ASSERT_TRUE(rid);
  EXPECT_EQ(stores_.by_rid(*rid)->get("session"), Json::object());
}

// A load answers from memory or the keychain whatever the store file holds: the store moves
// a file it cannot read back aside, and the migration finds nothing to move.
TEST_F(TokenVaultKeyring, ALoadAnswersTheKeychainsTokenWhateverTheStoreFileHolds) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"a session nested 100,000 deep", "{\"session\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"a number beyond double", R"({"session":{"agentId":"a1","apiToken":"legacy-tok","n":1e400}})"},
      {"not JSON", R"({"session":{"apiToken":"legacy-tok")"},
  };
  plant("tok-kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    StoreCollection stores(tmp.path());
    auto vault = make_token_vault();
    write_text(tmp.path() / "agent-config.json", c.content);
    ::testing::internal::CaptureStderr();
    auto loaded = vault->load(stores);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.token, "tok-kept");
    EXPECT_FALSE(loaded.warning);
    EXPECT_TRUE(vault_lines(err).empty()) << err;
    EXPECT_EQ(lines_with_prefix(err, "[store] ").size(), 1u) << err;
    EXPECT_FALSE(fs::exists(tmp.path() / "agent-config.json"));
    EXPECT_TRUE(*vault->legacy_migrated.lock());
  }
  EXPECT_EQ(keychain_value(), "tok-kept");
}

// ---- The commands, through the process's shared state ----

class TokenCommandsKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!runtime::states().try_get<TokenVault>()) runtime::states().manage<TokenVault>(make_token_vault());
  }
  void SetUp() override {
    wipe_keychain();
    runtime::states().get<TokenVault>().set_cached_token(std::nullopt);
  }
  void TearDown() override { wipe_keychain(); }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    for (auto& def : commands::token_commands()) {
      if (def.name == name) {
        EXPECT_EQ(def.runs, bridge::RunsOn::Task);
        bridge::CommandCall c;
        c.cmd = name;
        c.args = std::move(args);
        return def.handler(c);
      }
    }
    return fail("no command " + name);
  }
};

// The first token load of the process: the page's store file in the data directory
// still holds a legacy token, which moves into the keychain and leaves the file.
TEST_F(TokenCommandsKeyring, TheFirstLoadMovesALegacyTokenOutOfTheStoreFile) {
  ASSERT_FALSE(*runtime::states().get<TokenVault>().legacy_migrated.lock()) << "must be the process's first load";
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  fs::path file = fs::path(data_home) / "com.brenzo.desktop-agent" / "agent-config.json";
  write_text(file, R"({"lastLogin":"a@b.c","session":{"agentId":"a1","apiToken":"legacy-tok"}})");

  auto loaded = call("load_agent_token");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->dump(), R"({"token":"legacy-tok","warning":null})");
  EXPECT_EQ(keychain_value(), "legacy-tok");
  EXPECT_EQ(Json::parse(read_text(file)), Json::parse(R"({"lastLogin":"a@b.c","session":{"agentId":"a1"}})"));
  fs::remove(file);
}

TEST_F(TokenCommandsKeyring, SaveThenLoadInANewRunGivesTheTokenBack) {
  auto saved = call("save_agent_token", {{"token", "tok-1"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->dump(), R"({"persisted":true,"warning":null})");
  EXPECT_EQ(keychain_value(), "tok-1");

  runtime::states().get<TokenVault>().set_cached_token(std::nullopt);  // as after a restart
  auto loaded = call("load_agent_token");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->dump(), R"({"token":"tok-1","warning":null})");

  auto cleared = call("clear_agent_token");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->dump(), "null");
  EXPECT_FALSE(keychain_value());
  EXPECT_EQ(call("load_agent_token")->dump(), R"({"token":null,"warning":null})");
  EXPECT_EQ(call("clear_agent_token")->dump(), "null");  // nothing stored
}

TEST_F(TokenCommandsKeyring, AMissingOrWrongTokenArgumentTouchesNothing) {
  plant("kept");
  for (Json args : {Json::object(), Json{{"token", 5}}, Json{{"token", nullptr}}}) {
    auto r = call("save_agent_token", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid args `token` for command `save_agent_token`: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(keychain_value(), "kept");
  EXPECT_FALSE(*runtime::states().get<TokenVault>().cached_token.lock());
}

}  // namespace
}  // namespace brenzo::token_vault
