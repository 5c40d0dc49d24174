// The environment the shell sets for GTK and WebKit before they start: each variable gets the
// lean value when the user has not set it, a value the user set stays, and programs started for
// the user do not inherit what the shell set.
#include "shell/lean_runtime.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kVariables[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "JSC_useJIT"};

std::string env(const char* name) {
  const char* v = g_getenv(name);
  return v ? v : "<unset>";
}

class LeanEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) g_unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(LeanEnvironment, SetsEveryVariableTheUserLeftUnset) {
  brenzo::shell::apply_lean_environment();
  EXPECT_EQ(env("GDK_GL"), "disable");
  EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_EQ(env("JSC_useJIT"), "false");
}

TEST_F(LeanEnvironment, ValuesTheUserSetWin) {
  g_setenv("GDK_GL", "gles", TRUE);
  g_setenv("JSC_useJIT", "true", TRUE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", TRUE);
  brenzo::shell::apply_lean_environment();
  EXPECT_EQ(env("GDK_GL"), "gles");
  EXPECT_EQ(env("JSC_useJIT"), "true");
  EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
}

}  // namespace

namespace {

bool in_launch_environment(const char* assignment) {
  GAppLaunchContext* context = brenzo::shell::launch_context_for_user_programs();
  char** environment = g_app_launch_context_get_environment(context);
  const bool found = g_strv_contains(environment, assignment);
  g_strfreev(environment);
  g_object_unref(context);
  return found;
}

// A browser the agent opens for a link is the user's program: it must not run without its JIT
// or its GL because the agent's own view does.
TEST_F(LeanEnvironment, ProgramsStartedForTheUserDoNotInheritWhatTheShellSet) {
  g_setenv("GDK_GL", "gles", TRUE);
  brenzo::shell::apply_lean_environment();
  EXPECT_FALSE(in_launch_environment("JSC_useJIT=false"));
  EXPECT_FALSE(in_launch_environment("WEBKIT_DISABLE_DMABUF_RENDERER=1"));
  EXPECT_TRUE(in_launch_environment("GDK_GL=gles"));  // the user's own setting goes along
}

}  // namespace
