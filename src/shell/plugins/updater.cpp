#include "shell/plugins/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/fd.hpp"

namespace brenzo::plugins::updater {
namespace fs = std::filesystem;
namespace {

std::mutex g_settings_mu;
Settings g_settings;
Environment g_env;
std::function<void()> g_restart;

constexpr uint64_t kMaxManifestBytes = 4ull << 20;
constexpr uint64_t kMaxPackageBytes = 1ull << 30;

// ---- HTTP over libcurl ----------------------------------------------------

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};

void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpAnswer {
  long status = 0;
  std::string reason;
  std::string body;
};

struct Transfer {
  std::string* body;
  uint64_t limit;
  std::string reason;
  bool too_big = false;
  const std::function<void(uint64_t, uint64_t)>* progress;
  uint64_t total = 0;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body->size() + len > t->limit) {
    t->too_big = true;
    return 0;  // ends the transfer
  }
  t->body->append(data, len);
  if (t->progress && *t->progress) (*t->progress)(t->body->size(), t->total);
  return len;
}

// Keeps the reason phrase of the last status line (after redirects, the final answer's).
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    t->reason = second == std::string::npos ? "" : line.substr(second + 1);
    t->body->clear();
  } else if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
    t->total = std::strtoull(line.c_str() + 15, nullptr, 10);
  }
  return size * n;
}

// HTTP/2 answers carry no reason phrase; the common ones are named here.
std::string standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Result<HttpAnswer> http_get(const std::string& url, const char* accept, uint64_t limit,
                            const std::function<void(uint64_t, uint64_t)>* progress) {
  if (auto ok = check_transport(url); !ok) return fail(ok.error());
  curl_ready();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be started");
  HttpAnswer answer;
  Transfer t{&answer.body, limit, {}, false, progress, 0};
  std::unique_ptr<curl_slist, CurlListFree> headers(curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "brenzotrak-agent-updater");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may only lead to https: plain http is for this machine's loopback alone.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of holding the task for ever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (t.too_big) return fail("the answer from " + url + " is larger than allowed");
  if (rc != CURLE_OK) return fail(std::string("the request to ") + url + " failed: " + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.reason = t.reason.empty() ? standard_reason(answer.status) : t.reason;
  return answer;
}

std::string status_text(const HttpAnswer& a) {
  return a.reason.empty() ? std::to_string(a.status) : std::to_string(a.status) + " " + a.reason;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool parse_number(std::string_view s, uint64_t& out) {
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
  if (section.is_null()) return s;
  if (!section.is_object()) return fail("the updater settings are not an object");
  if (section.contains("endpoints")) {
    const Json& e = section["endpoints"];
    if (!e.is_array()) return fail("the updater's endpoints are not a list");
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
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (xn != yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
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

Result<void> check_transport(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail("not a valid update address: " + url);
  }
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  std::unique_ptr<char, CurlStrFree> scheme(raw_scheme);
  curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0);
  std::unique_ptr<char, CurlStrFree> host(raw_host);
  const std::string s = scheme ? scheme.get() : "";
  const std::string h = host ? host.get() : "";
  if (s == "https") return {};
  if (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost")) return {};
  return fail("update addresses must use https: " + url);
}

Environment environment_for_this_process(const std::string& current_version) {
  Environment env;
  env.current_version = current_version;
  utsname un{};
  uname(&un);
  env.target = std::string("linux-") + un.machine;
  std::error_code ec;
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && fs::path(appimage).is_absolute()) {
    env.executable = appimage;
  } else {
    env.executable = fs::read_symlink("/proc/self/exe", ec);
  }
  return env;
}

// ---- the updater ----------------------------------------------------------------

Result<Updater> Updater::create(const Settings& settings, Environment env) {
  if (settings.endpoints.empty()) return fail(kNoEndpoints);
  for (const auto& e : settings.endpoints) {
    if (auto ok = check_transport(e); !ok) return fail(ok.error());
  }
  if (auto v = parse_version(env.current_version); !v) return fail(v.error());
  return Updater(settings, std::move(env));
}

Result<std::optional<Update>> Updater::check() const {
  const Version current = *parse_version(env_.current_version);
  const std::string arch = env_.target.substr(env_.target.find('-') + 1);
  std::string last_error;
  for (std::string url : settings_.endpoints) {
    replace_all(url, "{{current_version}}", env_.current_version);
    replace_all(url, "{{target}}", env_.target);
    replace_all(url, "{{arch}}", arch);
    auto got = http_get(url, "application/json", kMaxManifestBytes, nullptr);
    if (!got) {
      last_error = got.error();
      continue;
    }
    if (got->status == 204) return std::optional<Update>{};
    if (got->status < 200 || got->status > 299) {
      last_error = "the update endpoint answered with status: " + status_text(*got);
      continue;
    }
    auto update = read_manifest(got->body, current, env_.target);
    if (!update) {
      last_error = update.error();
      continue;
    }
    return update;
  }
  return fail(last_error);
}

Result<void> Updater::download_and_install(const Update& update,
                                           const std::function<void(uint64_t, uint64_t)>& on_chunk,
                                           const std::function<void()>& on_finished) const {
  // Without a usable key there is nothing to check a package against: nothing is fetched.
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return fail(key.error());
  auto got = http_get(update.url, "application/octet-stream", kMaxPackageBytes, &on_chunk);
  if (!got) return fail(got.error());
  if (got->status < 200 || got->status > 299) return fail("Download request failed with status: " + status_text(*got));
  if (auto ok = verify_signature(*key, update.signature, got->body); !ok) return fail(ok.error());
  if (auto ok = replace_file(env_.executable, got->body); !ok) return fail(ok.error());
  if (on_finished) on_finished();
  return {};
}

Result<void> replace_file(const fs::path& target, const std::string& bytes) {
  if (target.empty()) return fail("the executable to update could not be found");
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkstemp(tmpl.data()));
  if (!fd) return fail("cannot write beside " + target.string() + ": " + std::strerror(errno));
  auto abandon = [&](const std::string& what) -> Result<void> {
    const std::string why = std::strerror(errno);
    ::unlink(tmpl.c_str());
    return fail(what + ": " + why);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write the update");
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return abandon("cannot set the update's permissions");
  if (::fsync(fd.get()) != 0) return abandon("cannot flush the update");
  fd.reset();
  // One rename: the old executable stays whole until the new one is complete.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return abandon("cannot put the update in place");
  return {};
}

std::string exec_self(const fs::path& executable) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return std::string("the agent could not be restarted: ") + std::strerror(errno);
}

}  // namespace brenzo::plugins::updater
