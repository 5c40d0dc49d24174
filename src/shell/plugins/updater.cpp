/*
 * Carries the updater from its settings to a running new executable: read_settings and configure
 * fill plugin-wide state (settings, environment, restart hook) that the update commands read back
 * through copies taken under g_settings_mu. Updater::create checks every endpoint's transport and
 * the current version once, so check() can rely on both; check() fills each endpoint URL's
 * placeholders, fetches its manifest and lets read_manifest compare versions. download_and_install
 * needs a parseable public key before anything is fetched, streams the package into a StagedFile
 * beside the executable, verifies it there and only then installs it. restart() then runs the
 * application's hook or falls back to exec_self.
 */
#include "shell/plugins/updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "shell/lean_runtime.hpp"
#include "shell/plugins/update_http.hpp"
#include "shell/self_executable.hpp"

namespace brenzo::plugins::updater {
namespace fs = std::filesystem;
namespace {

// Guards the three globals below; configure writes them, and every reader copies them out under
// it.
std::mutex g_settings_mu;
Settings g_settings;
Environment g_env;
std::function<void()> g_restart;

// Caps handed to http::get as the largest body accepted: 4 << 20 is 4,194,304 bytes for a
// manifest, 1 << 30 is 1 GiB for a package.
constexpr uint64_t kMaxManifestBytes = 4ull << 20;
constexpr uint64_t kMaxPackageBytes = 1ull << 30;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes past the inserted text, so a replacement containing `from` cannot loop: "a"
  // to "aa" in "a" gives "aa", then find from 2 yields npos.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool parse_number(std::string_view s, uint64_t& out) {
  // "0" passes but "01" does not; from_chars fails on overflow, and the end check rejects trailing
  // text such as "3.4".
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ---- settings ---------------------------------------------------------------

Result<Settings> read_settings(const Json& section) {
  Settings s;
  // A missing section yields default settings with no endpoints, which Updater::create later
  // answers with kNoEndpoints.
  if (section.is_null()) return s;
  if (!section.is_object()) return fail("the updater settings are not an object");
  if (section.contains("endpoints")) {
    const Json& e = section["endpoints"];
    if (!e.is_array()) return fail("the updater's endpoints are not a list");
    // A single non-text entry fails the whole section rather than being skipped; the time limits
    // are not read here and keep their defaults.
    for (const auto& url : e) {
      if (!url.is_string()) return fail("an updater endpoint is not a text");
      s.endpoints.push_back(url.get<std::string>());
    }
  }
  if (section.contains("pubkey")) {
    if (!section["pubkey"].is_string()) return fail("the updater's public key is not a text");
    s.pubkey = section["pubkey"].get<std::string>();
  }
  return s;
}

void configure(Settings s, Environment env, std::function<void()> restart) {
  std::lock_guard<std::mutex> l(g_settings_mu);
  g_settings = std::move(s);
  g_env = std::move(env);
  g_restart = std::move(restart);
}

Settings configured_settings() {
  std::lock_guard<std::mutex> l(g_settings_mu);
  return g_settings;
}

Environment configured_environment() {
  std::lock_guard<std::mutex> l(g_settings_mu);
  return g_env;
}

// The hook is copied under the lock and called outside it, so a hook that reads or replaces the
// settings cannot deadlock; exec_self returns only when exec failed, so its message is what gets
// printed.
void restart() {
  std::function<void()> hook;
  fs::path exe;
  {
    std::lock_guard<std::mutex> l(g_settings_mu);
    hook = g_restart;
    exe = g_env.executable;
  }
  if (hook) {
    hook();
    return;
  }
  std::fprintf(stderr, "[updater] %s\n", exec_self(exe).c_str());
}

// ---- versions ---------------------------------------------------------------

Result<Version> parse_version(std::string_view text) {
  std::string_view t = text;
  // "v1.2.3-rc.1+b7" becomes core "1.2.3" and pre "rc.1"; build metadata after '+' is dropped
  // before the dash is looked for.
  if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.remove_prefix(1);
  if (auto plus = t.find('+'); plus != std::string_view::npos) t = t.substr(0, plus);
  std::string_view core = t, pre;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    core = t.substr(0, dash);
    pre = t.substr(dash + 1);
    if (pre.empty()) return fail("invalid version: " + std::string(text));
  }
  Version v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(num, *parts[i])) {
      return fail("invalid version: " + std::string(text));
    }
    if (i < 2) core.remove_prefix(dot + 1);
  }
  // Identifiers are split on dots; an empty one, as in "rc..1" or "rc.", fails the whole version.
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string id(pre.substr(0, dot));
    if (id.empty()) return fail("invalid version: " + std::string(text));
    v.pre.push_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return fail("invalid version: " + std::string(text));
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digit strings are compared by length, then by text, without converting, so "9" < "10" and
      // no length overflows.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier ranks below an alphanumeric one.
    if (xn != yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // With all shared identifiers equal, the longer list wins: "rc" < "rc.1".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// ---- manifest ---------------------------------------------------------------

Result<std::optional<Update>> read_manifest(const std::string& body, const Version& current,
                                            const std::string& target) {
  Json m;
  try {
    m = Json::parse(body);
  } catch (const std::exception&) {
    return fail("the release manifest is not valid JSON");
  }
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) {
    return fail("the release manifest names no version");
  }
  Update u;
  u.version = m["version"].get<std::string>();
  auto remote = parse_version(u.version);
  if (!remote) return fail("the release manifest's " + remote.error());
  // Equal or older answers an empty optional (success, no update), decided before the platform
  // lookup, so an old manifest lacking this target is not an error.
  if (compare(*remote, current) <= 0) return std::optional<Update>{};
  if (m.contains("notes") && m["notes"].is_string()) u.notes = m["notes"].get<std::string>();
  const Json* platform = nullptr;
  if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(target)) {
    platform = &m["platforms"][target];
  }
  if (!platform || !platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
      !platform->contains("signature") || !(*platform)["signature"].is_string()) {
    return fail("the release " + u.version + " has no package for " + target);
  }
  u.url = (*platform)["url"].get<std::string>();
  u.signature = (*platform)["signature"].get<std::string>();
  return std::optional<Update>{std::move(u)};
}

Environment environment_for_this_process(const std::string& current_version) {
  Environment env;
  env.current_version = current_version;
  utsname un{};
  uname(&un);
  // un.machine is the kernel's architecture name, e.g. "x86_64", giving "linux-x86_64".
  env.target = std::string("linux-") + un.machine;
  env.executable = shell::this_executable();
  return env;
}

// ---- the updater ----------------------------------------------------------------

Result<Updater> Updater::create(const Settings& settings, Environment env) {
  // These checks let check() dereference parse_version without testing it.
  if (settings.endpoints.empty()) return fail(kNoEndpoints);
  for (const auto& e : settings.endpoints) {
    if (auto ok = check_transport(e); !ok) return fail(ok.error());
  }
  if (auto v = parse_version(env.current_version); !v) return fail(v.error());
  return Updater(settings, std::move(env));
}

Result<std::optional<Update>> Updater::check() const {
  const Version current = *parse_version(env_.current_version);
  // The text after the first dash: "linux-x86_64" gives "x86_64"; without a dash, npos + 1 wraps
  // to 0 and the whole target is used.
  const std::string arch = env_.target.substr(env_.target.find('-') + 1);
  std::string last_error;
  // Taken by value so placeholders are filled in a copy; a transport failure, a non-2xx status or
  // a bad manifest moves on to the next endpoint, and only the last such error is reported.
  for (std::string url : settings_.endpoints) {
    replace_all(url, "{{current_version}}", env_.current_version);
    replace_all(url, "{{target}}", env_.target);
    replace_all(url, "{{arch}}", arch);
    http::TextSink body;
    auto got = http::get({url, "application/json", kMaxManifestBytes, settings_.manifest_time_limit}, body);
    if (!got) {
      last_error = got.error();
      continue;
    }
    if (got->status == 204) return std::optional<Update>{};
    if (got->status < 200 || got->status > 299) {
      last_error = "the update endpoint answered with status: " + http::status_text(*got);
      continue;
    }
    auto update = read_manifest(body.text, current, env_.target);
    if (!update) {
      last_error = update.error();
      continue;
    }
    return update;
  }
  // create guarantees at least one endpoint, so reaching here means last_error was set.
  return fail(last_error);
}

namespace {

// The package's body goes straight into the staged file.
class StagedSink : public http::BodySink {
 public:
  explicit StagedSink(StagedFile& file) : file_(file) {}
  // Empties the file before body bytes arrive, so only one response body ends up in it.
  Result<void> begin() override { return file_.truncate(); }
  Result<void> append(const char* data, std::size_t n) override { return file_.append(data, n); }

 private:
  StagedFile& file_;
};

}  // namespace

Result<void> Updater::download_and_install(const Update& update,
                                           const std::function<void(uint64_t, uint64_t)>& on_chunk,
                                           const std::function<void()>& on_finished) const {
  // Without a usable key there is nothing to check a package against: nothing is fetched.
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return fail(key.error());
  // Removed again on every way out but a successful install.
  auto staged = StagedFile::beside(env_.executable);
  if (!staged) return fail(staged.error());
  StagedSink sink(*staged);
  auto got = http::get(
      {update.url, "application/octet-stream", kMaxPackageBytes, settings_.package_time_limit, &on_chunk}, sink);
  if (!got) return fail(got.error());
  if (got->status < 200 || got->status > 299) {
    return fail("Download request failed with status: " + http::status_text(*got));
  }
  // The signature is checked against the bytes as written to the file, mapped back in, not against
  // anything held in memory.
  auto package = staged->contents();
  if (!package) return fail(package.error());
  if (auto ok = verify_signature(*key, update.signature, package->bytes()); !ok) return fail(ok.error());
  if (auto ok = staged->install(); !ok) return fail(ok.error());
  if (on_finished) on_finished();
  return {};
}

std::string exec_self(const fs::path& executable) {
  // cmdline holds NUL-terminated arguments: "a\0b\0" yields "a" and "b", and start passes the end
  // after the last NUL.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // An unreadable or empty cmdline still gives execve an argv[0].
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv and envp point into args and environment, which must stay alive until execve.
  std::vector<std::string> environment = shell::user_environment();
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(executable.c_str(), argv.data(), envp.data());
  // execve returns only on failure, and errno is read before anything else can change it.
  return std::string("the agent could not be restarted: ") + std::strerror(errno);
}

}  // namespace brenzo::plugins::updater
