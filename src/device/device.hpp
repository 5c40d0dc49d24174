#pragma once
// What the agent tells its page about the computer: a host name and the idle time.
// Both answers are total: every failure has a fallback value, never an error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenzo::device {

struct DeviceInfo {
  std::string hostname;
  std::string os;
  std::string arch;
};

inline constexpr std::string_view kFallbackHostname = "desktop-agent";
inline constexpr std::size_t kMaxHostnameChars = 255;
inline constexpr uint32_t kMaxIdleSeconds = 4294967295u;
// An xprintidle that does not finish within this bound is killed and counts as "no answer",
// so a stuck helper can never freeze the GUI thread that asks.
inline constexpr std::chrono::milliseconds kIdleProbeTimeout{2000};

// --- pure pieces, exposed for tests ---

// True when text is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
// The first max_chars Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);
// A source yields a name when it is valid UTF-8 and not blank; the name is the trimmed text.
std::optional<std::string> name_from_source(std::optional<std::string_view> raw);
// The host name from already-read sources (COMPUTERNAME, HOSTNAME, /etc/hostname content).
std::string choose_hostname(std::optional<std::string_view> computername, std::optional<std::string_view> hostname,
                            std::optional<std::string_view> hostname_file);
// xprintidle's standard output to whole seconds; 0 for anything that is not a plain number.
uint32_t idle_seconds_from_output(std::string_view stdout_text);

// --- the real sources ---

// Reads COMPUTERNAME, HOSTNAME and hostname_file (default /etc/hostname). A file that cannot be
// read (a directory, an I/O error) yields nothing, like a missing one; never throws.
DeviceInfo get_device_info(const char* hostname_file = "/etc/hostname");

struct ProbeOutput {
  bool ran_ok = false;  // started, exited by itself with status 0, within the bound
  std::string stdout_text;
};
// Runs program (found on PATH) without arguments, stdin and stderr on /dev/null, capturing stdout.
// Kills the child's process group and reaps it when timeout passes.
ProbeOutput run_probe(const char* program, std::chrono::milliseconds timeout);

// Idle time in whole seconds as xprintidle reports it; 0 on any failure.
uint32_t get_idle_time(std::chrono::milliseconds timeout = kIdleProbeTimeout);

}  // namespace brenzo::device
