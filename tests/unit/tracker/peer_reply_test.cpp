// What the Wayland back-ends accept from their peers, and where Hyprland's socket is looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tracker_env.hpp"
#include "tracker/hyprland.hpp"
#include "tracker/kwin.hpp"

using namespace brenzo::tracker;
using brenzo::tracker_test::ScopedEnv;
using brenzo::tracker_test::TempDir;

TEST(HyprlandReply, FocusedClientOrNone) {
  const auto client = parse_hyprland_active_window(
      R"({"address":"0x55d0c2e1a0b0","mapped":true,"hidden":false,"at":[10,42],"size":[1900,1028],)"
      R"("workspace":{"id":1,"name":"1"},"floating":false,"monitor":0,"class":"firefox",)"
      R"("title":"Example \u2014 Mozilla Firefox","initialClass":"firefox","initialTitle":"Mozilla Firefox",)"
      R"("pid":4242,"xwayland":false,"pinned":false,"fullscreen":0,"grouped":[],"swallowing":"0x0"})");
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(client->has_value());
  EXPECT_EQ((*client)->class_name, "firefox");
  EXPECT_EQ((*client)->title, "Example \u2014 Mozilla Firefox");
  EXPECT_EQ((*client)->pid, 4242);

  const auto none = parse_hyprland_active_window("{}");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const auto unknown_pid = parse_hyprland_active_window(R"({"class":"","title":"","pid":-1})");
  ASSERT_TRUE(unknown_pid.has_value());
  EXPECT_EQ((*unknown_pid)->pid, -1);
}

TEST(HyprlandReply, AnythingElseIsAFailure) {
  const char* bad[] = {
      "", "ok", "[]", "\"text\"", "{\"class\":\"a\",\"title\":\"b\"", R"({"class":"a","title":"b"})",
      R"({"class":1,"title":"b","pid":1})", R"({"class":"a","pid":1})", R"({"class":"a","title":"b","pid":"1"})",
      R"({"class":"a","title":"b","pid":2147483648})", R"({"class":"a","title":"b","pid":-2147483649})",
      R"({"class":"a","title":"b","pid":1.5})",
  };
  for (const char* reply : bad) EXPECT_FALSE(parse_hyprland_active_window(reply).has_value()) << reply;
}

TEST(HyprlandSocketPath, InstanceDirectoryUnderTheRuntimeDirectory) {
  TempDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  std::filesystem::create_directories(runtime.path() + "/hypr/abc_123");
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "abc_123");
    EXPECT_EQ(hyprland_socket_path(), runtime.path() + "/hypr/abc_123/.socket.sock");
  }
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "other");  // no such instance directory
    EXPECT_EQ(hyprland_socket_path(), std::nullopt);
  }
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
    EXPECT_EQ(hyprland_socket_path(), std::nullopt);
  }
  {
    std::filesystem::create_directories(runtime.path() + "/hypr/\xFF");
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "\xFF");  // not UTF-8, even though the directory exists
    EXPECT_EQ(hyprland_socket_path(), std::nullopt);
  }
}

TEST(HyprlandSocketPath, FallsBackToRunUserUid) {
  // /run/user/<UID> is only used without XDG_RUNTIME_DIR; a relative UID lets the test
  // point it at its own directory without touching /run.
  if (!std::filesystem::is_directory("/run/user")) GTEST_SKIP() << "no /run/user on this machine";
  TempDir runtime;
  std::filesystem::create_directories(runtime.path() + "/hypr/sig");
  const std::string uid = "../.." + runtime.path();
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  {
    ScopedEnv id("UID", uid);
    EXPECT_EQ(hyprland_socket_path(), "/run/user/" + uid + "/hypr/sig/.socket.sock");
  }
  {
    ScopedEnv id("UID", std::nullopt);
    EXPECT_EQ(hyprland_socket_path(), std::nullopt);
  }
}

TEST(KWinReport, WindowRecordOrFailure) {
  const auto w = parse_kwin_window(
      R"({"id":"{5b3c}","title":"Notes","class_name":"org.kde.kate","pid":77,"x":0,"y":24.5,"width":800,"height":600})");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->id, "{5b3c}");
  EXPECT_EQ(w->title, "Notes");
  EXPECT_EQ(w->class_name, "org.kde.kate");
  EXPECT_EQ(w->pid, 77u);
  EXPECT_EQ(w->y, 24.5);
  EXPECT_EQ(w->width, 800);

  const auto empty = parse_kwin_window(
      R"({"id":"","title":"","class_name":"","pid":0,"x":0,"y":0,"width":0,"height":0})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->title, "");
  EXPECT_EQ(empty->class_name, "");

  const char* bad[] = {
      "", "No active window", "[]", "null",
      R"({"id":"1","title":"t","class_name":"c","x":0,"y":0,"width":1,"height":1})",
      R"({"id":"1","title":"t","class_name":"c","pid":-1,"x":0,"y":0,"width":1,"height":1})",
      R"({"id":"1","title":"t","class_name":"c","pid":4294967296,"x":0,"y":0,"width":1,"height":1})",
      R"({"id":"1","title":"t","class_name":"c","pid":1.5,"x":0,"y":0,"width":1,"height":1})",
      R"({"id":"1","title":7,"class_name":"c","pid":1,"x":0,"y":0,"width":1,"height":1})",
      R"({"id":"1","title":"t","class_name":null,"pid":1,"x":0,"y":0,"width":1,"height":1})",
      R"({"id":"1","title":"t","class_name":"c","pid":1,"x":"0","y":0,"width":1,"height":1})",
      R"({"id":1,"title":"t","class_name":"c","pid":1,"x":0,"y":0,"width":1,"height":1})",
  };
  for (const char* report : bad) EXPECT_FALSE(parse_kwin_window(report).has_value()) << report;
}
