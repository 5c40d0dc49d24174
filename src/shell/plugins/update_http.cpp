// The updater's HTTP requests over libcurl.
#include "shell/plugins/update_http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "shell/plugins/updater.hpp"

namespace brenzo::plugins::updater {
namespace {

// Deleters for std::unique_ptr, so each curl handle, URL, header list and string is released on
// every return path of check_transport() and get().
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

// curl_global_init must run once before any easy handle is made; call_once keeps two first
// requests on different threads from running it twice.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by both callbacks through curl's user pointer; it lives on get()'s stack for the
// length of curl_easy_perform. received and total belong to the current answer only, and too_big
// or sink_error record why a callback returned 0, since curl itself then reports only a write
// error.
struct Transfer {
  http::BodySink& sink;
  const http::Request& request;
  uint64_t received = 0;
  uint64_t total = 0;
  std::string reason;
  bool too_big = false;
  std::string sink_error;
};

// Returning fewer bytes than given makes curl abort. The limit is checked before append, so the
// sink never takes more than max_bytes: with max_bytes 1000, received 900 and a chunk of 200, 1100
// > 1000 sets too_big and none of the chunk is written.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->received + len > t->request.max_bytes) {
    t->too_big = true;
    return 0;  // ends the transfer
  }
  if (auto ok = t->sink.append(data, len); !ok) {
    t->sink_error = ok.error();
    return 0;
  }
  t->received += len;
  // progress is optional twice over: a null pointer or an empty function both skip the call.
  if (t->request.progress && *t->request.progress) (*t->request.progress)(t->received, t->total);
  return len;
}

// Keeps the reason phrase of the last status line (after redirects, the final answer's).
size_t on_header(char* data, size_t size, size_t n, void* user) {
  // A status line starts a new answer in a redirect chain, so the counters reset and begin() drops
  // the previous answer's body. "HTTP/1.1 404 Not Found\r\n" has spaces at 8 and 12 and gives "Not
  // Found"; "HTTP/2 200\r\n" has one space and gives "".
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    t->reason = second == std::string::npos ? "" : line.substr(second + 1);
    t->received = 0;
    t->total = 0;
    if (auto ok = t->sink.begin(); !ok) {
      t->sink_error = ok.error();
      return 0;
    }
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

std::string duration_text(std::chrono::milliseconds d) {
  // 30000 ms prints "30 s"; 1500 ms prints "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

// Uses curl's own URL parser, so the scheme and host judged are those curl will connect to; an
// IPv6 host comes back in brackets, hence "[::1]".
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

namespace http {

Result<Answer> get(const Request& request, BodySink& sink) {
  const std::string& url = request.url;
  if (auto ok = check_transport(url); !ok) return fail(ok.error());
  curl_ready();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be started");
  // Started here as well, so the sink begins empty even if no status line ever arrives.
  if (auto ok = sink.begin(); !ok) return fail(ok.error());
  Transfer t{sink, request, 0, 0, {}, false, {}};
  std::unique_ptr<curl_slist, CurlListFree> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + request.accept).c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "brenzotrak-agent-updater");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may only lead to https: plain http is for this machine's loopback alone.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for its timeouts, which other threads of the process could
  // receive.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer soon; one that trickles ends it at the overall limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);
  // These come before rc, because an abort from a callback reaches rc only as a write error.
  if (t.too_big) return fail("the answer from " + url + " is larger than allowed");
  if (!t.sink_error.empty()) return fail(t.sink_error);
  // Connecting and a stalled transfer time out too, each with curl's own account of it; the
  // overall limit is the one that ends a request about when it is due (curl's clock may round
  // down a little).
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // With a 60 s limit, a timeout after 59.4 s counts as the overall limit, since 60.4 ≥ 60; a
  // connect timeout at 30 s falls through to curl's own message.
  if (rc == CURLE_OPERATION_TIMEDOUT && elapsed + std::chrono::seconds(1) >= request.time_limit) {
    return fail("the request to " + url + " did not finish within " + duration_text(request.time_limit));
  }
  if (rc != CURLE_OK) {
    return fail("the request to " + url + " failed: " + (*detail ? detail : curl_easy_strerror(rc)));
  }
  Answer answer;
  // After redirects this is the status of the final answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.reason = t.reason.empty() ? standard_reason(answer.status) : t.reason;
  return answer;
}

std::string status_text(const Answer& a) {
  return a.reason.empty() ? std::to_string(a.status) : std::to_string(a.status) + " " + a.reason;
}

}  // namespace http
}  // namespace brenzo::plugins::updater
