// The vault when the Secret Service stalls: a peer owns org.freedesktop.secrets on the
// session bus and never answers (run through tests/support/vault_no_keychain.sh stalled-bus).
// Every operation must come back within its limit, with the vault's own failure text.
#include <gtest/gtest.h>

#include <chrono>

#include "../../support/vault_test_util.hpp"
#include "shell/plugins/store.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

using namespace std::chrono_literals;
using brenzo::testing::TempDir;
using plugins::store::StoreCollection;

enum class Op { Save, Load, Clear };

struct StallCase {
  const char* name;
  Op op;
  std::string failure;  // save's and load's warning, clear's error
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledSecretService : public ::testing::TestWithParam<StallCase> {
 protected:
  TempDir tmp_;
  StoreCollection stores_{tmp_.path()};
  // Short limits keep the test quick; the defaults are the D-Bus call timeout and two
  // minutes for a person at an unlock prompt.
  TokenVault vault_{std::make_unique<OsKeychain>(kService, kAccount, tmp_.path() / kStaleMarkerFile,
                                                 KeychainLimits{2s, 4s})};
};

TEST_P(StalledSecretService, EachOperationEndsWithinItsLimit) {
  const auto& c = GetParam();
  auto started = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  switch (c.op) {
    case Op::Save: {
      auto saved = vault_.save("tok");
      EXPECT_FALSE(saved.persisted);
      failure = saved.warning;
      break;
    }
    case Op::Load: {
      auto loaded = vault_.load(stores_);
      EXPECT_FALSE(loaded.token);
      failure = loaded.warning;
      break;
    }
    case Op::Clear: {
      auto cleared = vault_.clear();
      if (!cleared) failure = cleared.error();
      break;
    }
  }
  EXPECT_EQ(failure, c.failure);
  // Generous: a save is a write and a delete, each bounded by the 2 s limit plus a short
  // wind-down; without a bound the call would wait for the stalled peer for ever.
  EXPECT_TRUE(std::chrono::steady_clock::now() - started < 60s) << "the operation waited on the stalled service";
}

const std::string kStalled = "OS keychain unavailable: the Secret Service did not answer within 2 seconds";

INSTANTIATE_TEST_SUITE_P(Operations, StalledSecretService,
                         ::testing::Values(StallCase{"Save", Op::Save, kStalled}, StallCase{"Load", Op::Load, kStalled},
                                           StallCase{"Clear", Op::Clear, kStalled}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenzo::token_vault
