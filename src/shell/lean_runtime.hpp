#pragma once
// What the shell switches off for memory through the process environment, which GTK and WebKit
// read once when they start and which WebKit's own processes inherit. (The web view's own
// settings are in webview.cpp.) Each item says what it costs; bench/README.md what it saves.

#include <gio/gio.h>

#include <string>
#include <vector>

namespace brenzo::shell {

// Sets the environment before GTK opens the display and before the web context exists.
// A variable the user already set is left as it is.
void apply_lean_environment();

// A launch context for the programs the agent starts for the user (the browser for a link):
// they get the environment without the variables apply_lean_environment set, so a browser
// opened from the agent keeps its JIT and its GL. The caller owns the reference.
GAppLaunchContext* launch_context_for_user_programs();

// The process environment ("NAME=value" entries) without the variables apply_lean_environment
// set: what the agent restarts itself with, so that the new process tells its own settings
// from the user's again.
std::vector<std::string> user_environment();

}  // namespace brenzo::shell
