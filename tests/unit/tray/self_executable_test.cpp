// Which file the updater replaces and the login entry starts: this executable, or the AppImage
// it runs from. A probe copied into a made-up image mount is run with the variables an
// AppImage's runtime sets, our own and those another application's image hands down.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Probe {
  std::string updater, autostart;
};

// Runs the probe in `cwd` with APPIMAGE and APPDIR as given (unset when absent) and the rest of
// this process's environment.
Probe run_probe(const fs::path& probe, const fs::path& cwd, const std::optional<std::string>& appimage,
                const std::optional<std::string>& appdir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("APPIMAGE=", 0) != 0 && entry.rfind("APPDIR=", 0) != 0) env.push_back(entry);
  }
  if (appimage) env.push_back("APPIMAGE=" + *appimage);
  if (appdir) env.push_back("APPDIR=" + *appdir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
    if (::chdir(cwd.c_str()) == 0) ::execve(probe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe failed: " << text;
  Probe p;
  const auto updater_at = text.find("updater=");
  const auto autostart_at = text.find("\nautostart=");
  if (updater_at == 0 && autostart_at != std::string::npos && text.back() == '\n') {
    p.updater = text.substr(8, autostart_at - 8);
    p.autostart = text.substr(autostart_at + 11, text.size() - autostart_at - 12);
  }
  return p;
}

// APPIMAGE counts only when it is absolute and this executable lies inside APPDIR (absolute),
// compared name by name on resolved paths; in every other case the executable itself is taken.
TEST(SelfExecutable, TheAppImageCountsOnlyWhenThisExecutableRunsFromItsMount) {
  fs::path root = fs::path(::testing::TempDir()) / ("self-exe-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  root = fs::canonical(root);
  // Our image's mount with the executable inside, a folder whose name starts like the mount's,
  // another application's image and mount, and a link to our mount.
  const fs::path mount = root / "mnt/app";
  const fs::path exe = mount / "usr/bin/brenzotrak-agent";
  fs::create_directories(exe.parent_path());
  fs::copy_file(SELF_EXECUTABLE_PROBE, exe);
  fs::create_directories(root / "mnt/ap");
  fs::create_directories(root / "other/mount");
  const std::string ours = (root / "mnt/Brenzotrak_Agent.AppImage").string();
  const std::string theirs = (root / "other/Terminal.AppImage").string();
  std::ofstream(ours) << "our image";
  std::ofstream(theirs) << "another application's image";
  fs::create_directory_symlink(mount, root / "link-to-app");

  struct Case {
    const char* what;
    std::optional<std::string> appimage, appdir;
    bool image_taken;
  };
  const Case cases[] = {
      {"no APPIMAGE", std::nullopt, std::nullopt, false},
      {"another application's APPIMAGE without APPDIR", theirs, std::nullopt, false},
      {"another application's APPIMAGE and APPDIR", theirs, (root / "other/mount").string(), false},
      {"APPDIR starts like the executable's folder but does not hold it", ours, (root / "mnt/ap").string(), false},
      {"APPDIR is the executable itself", ours, exe.string(), false},
      {"APPDIR names no folder", ours, (root / "gone").string(), false},
      {"APPDIR empty", ours, "", false},
      {"APPDIR relative, though it leads to the mount from here", ours, "app", false},
      {"APPIMAGE relative", "Brenzotrak_Agent.AppImage", mount.string(), false},
      {"APPIMAGE empty", "", mount.string(), false},
      {"our image's APPIMAGE and APPDIR", ours, mount.string(), true},
      {"APPDIR with a trailing slash", ours, mount.string() + "/", true},
      {"APPDIR through a link", ours, (root / "link-to-app").string(), true},
      {"APPDIR with dot-dot", ours, (root / "mnt/ap/../app").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Probe p = run_probe(exe, root / "mnt", c.appimage, c.appdir);
    const std::string expected = c.image_taken ? *c.appimage : exe.string();
    EXPECT_EQ(p.updater, expected);
    EXPECT_EQ(p.autostart, expected);
  }
  fs::remove_all(root);
}

}  // namespace
