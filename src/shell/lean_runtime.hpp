#pragma once
// What the shell switches off for memory through the process environment, which GTK and WebKit
// read once when they start and which WebKit's own processes inherit. (The web view's own
// settings are in webview.cpp.) Each item says what it costs; bench/README.md what it saves.

namespace brenzo::shell {

// Sets the environment before GTK opens the display and before the web context exists.
// A variable the user already set is left as it is.
void apply_lean_environment();

}  // namespace brenzo::shell
