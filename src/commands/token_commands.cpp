// The agent token commands. Keychain calls block on the session bus, so each call's vault
// operation runs as one blocking task; keychain trouble travels inside the answer of save
// and load, and only clear turns a vault failure into a command error.
#include "bridge/args.hpp"
#include "commands/groups.hpp"
#include "shell/plugins/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state_registry.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::commands {
namespace {

using token_vault::TokenLoadResult;
using token_vault::TokenSaveResult;
using token_vault::TokenVault;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json to_json(const TokenSaveResult& r) {
  Json out = Json::object();
  out["persisted"] = r.persisted;
  out["warning"] = optional_text(r.warning);
  return out;
}

Json to_json(const TokenLoadResult& r) {
  Json out = Json::object();
  out["token"] = optional_text(r.token);
  out["warning"] = optional_text(r.warning);
  return out;
}

TokenVault& vault() { return runtime::states().get<TokenVault>(); }

Result<Json> save_agent_token(const CommandCall& call) {
  auto token = bridge::read_string(call, "token");
  if (!token) return fail(token.error());
  auto saved = runtime::run_blocking([t = std::move(*token)] { return vault().save(t); });
  if (!saved) return fail(saved.error());
  return to_json(*saved);
}

Result<Json> load_agent_token(const CommandCall&) {
  auto loaded = runtime::run_blocking([] { return vault().load(plugins::store::default_stores()); });
  if (!loaded) return fail(loaded.error());
  return to_json(*loaded);
}

Result<Json> clear_agent_token(const CommandCall&) {
  auto cleared = runtime::run_blocking([] { return vault().clear(); });
  if (!cleared) return fail(cleared.error());
  if (!*cleared) return fail(cleared->error());
  return Json(nullptr);
}

}  // namespace

CommandTable token_commands() {
  return {
      CommandDef{"save_agent_token", RunsOn::Task, save_agent_token},
      CommandDef{"load_agent_token", RunsOn::Task, load_agent_token},
      CommandDef{"clear_agent_token", RunsOn::Task, clear_agent_token},
  };
}

}  // namespace brenzo::commands
