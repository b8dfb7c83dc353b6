/*
 * Checks how the helper program starts, serves and ends, from its command line to its exit code.
 * Argument parsing is called directly in the test process, while the other tests spawn the built
 * programs and judge them by exit status, output and the state of the mount. Tests that mount use
 * a scripted host on a socket in a temporary directory, and wait for the helper's "mounted" line
 * before they touch the mount point. They need the private mount namespace set up at the start and
 * are skipped without it.
 */
#include "main.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base.h"
#include "testutil.h"
#include "vorn_version.h"

namespace vorn {
namespace {

using test::json;

[[maybe_unused]] auto* ns = testing::AddGlobalTestEnvironment(new test::privateNamespace);

// The argument after mount is the mount point even if it looks like a flag, as in {"mount",
// "-debug", "/x"}. Flags follow with one dash or two; the first other word, or --, ends them, so a
// later -socket is ignored and the default stays. An empty -socket= gives an empty path, not the
// default.
TEST(MountArgs, Table) {
  struct {
    std::vector<std::string> args;
    int code;   // -1: go on
    std::string mountpoint, socket, scratch;
    bool debug;
  } cases[] = {
      {{"mount", "/x", "-debug", "-socket", "/tmp/s"}, -1, "/x", "/tmp/s", "/scratch", true},
      {{"mount", "-debug", "/x"}, -1, "-debug", "/run/vorn.sock", "/scratch", false},
      {{"mount", "/x", "--socket=/a", "-scratch", "/b"}, -1, "/x", "/a", "/b", false},
      {{"mount", "/x", "-debug=false", "stop", "-socket", "/ignored"}, -1, "/x", "/run/vorn.sock", "/scratch", false},
      {{"mount", "/x", "--", "-socket", "/ignored"}, -1, "/x", "/run/vorn.sock", "/scratch", false},
      {{"mount", "/x", "-socket="}, -1, "/x", "", "/scratch", false},
      {{"mount", "/x", "-h"}, 0, "", "", "", false},
      {{"mount", "/x", "--help"}, 0, "", "", "", false},
      {{"mount", "/x", "-nope"}, 2, "", "", "", false},
      {{"mount", "/x", "-socket"}, 2, "", "", "", false},
      {{"mount", "/x", "-debug=maybe"}, 2, "", "", "", false},
      {{"mount", "/x", "---socket=/a"}, 2, "", "", "", false},
      {{"mount"}, 2, "", "", "", false},
      {{"mnt", "/x"}, 2, "", "", "", false},
  };
  for (auto& c : cases) {
    std::vector<std::string> all = {"vorn-helper"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must not change until parsing is done.
    for (auto& a : all) argv.push_back(a.data());
    mountArgs got;
    testing::internal::CaptureStderr();
    int code = parseMountArgs(static_cast<int>(argv.size()), argv.data(), got);
    // Ends the capture before an ASSERT can leave the test with stderr still redirected.
    std::string err = testing::internal::GetCapturedStderr();
    std::string label = testing::PrintToString(c.args);
    ASSERT_EQ(code, c.code) << label;
    if (code != -1) {
      // Both help (0) and a usage error (2) must say something; what was parsed is then not looked
      // at.
      EXPECT_FALSE(err.empty()) << label;
      continue;
    }
    EXPECT_EQ(got.mountpoint, c.mountpoint) << label;
    EXPECT_EQ(got.socket, c.socket) << label;
    EXPECT_EQ(got.scratch, c.scratch) << label;
    EXPECT_EQ(got.debug, c.debug) << label;
  }
}

// Runs the helper binary under another name.
std::string linkedAs(const std::string& name) {
  // One directory serves the whole run. Asked for a name twice, symlink fails on the existing link
  // and the path still leads to the helper.
  static std::string dir = test::tempDir("names");
  std::string p = dir + "/" + name;
  ::symlink(VORN_HELPER_BIN, p.c_str());
  return p;
}

TEST(Entry, UsageAndHelp) {
  struct {
    std::vector<std::string> args;
    int code;
    std::string stderrHas;
  } cases[] = {
      {{"mount"}, 2, "usage: vorn-helper mount MOUNTPOINT [-socket PATH] [-scratch PATH]\n"},
      {{"mnt", "/x"}, 2, "usage: vorn-helper mount MOUNTPOINT"},
      {{}, 2, "usage: vorn-helper mount"},
      {{"mount", "/x", "-help"}, 0, "-socket string"},
      {{"mount", "/x", "-bogus"}, 2, "flag provided but not defined: -bogus"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {linkedAs("vorn-helper")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::proc p = test::spawn(argv);
    EXPECT_EQ(p.wait(), c.code) << testing::PrintToString(c.args);
    EXPECT_NE(p.stderrText().find(c.stderrHas), std::string::npos) << p.stderrText();
  }
}

TEST(Entry, VersionAndHelp) {
  const std::string helperVersion = "vorn-helper " VORN_VERSION " (commit " VORN_COMMIT ")\n";
  struct {
    std::vector<std::string> argv;
    std::string stdoutHas;
  } cases[] = {
      {{VORN_HELPER_BIN, "-version"}, helperVersion},
      {{VORN_HELPER_BIN, "--version"}, helperVersion},
      {{VORN_HELPER_BIN, "--help"}, "usage: vorn-helper mount MOUNTPOINT [-socket PATH] [-scratch PATH] [-journal PATH] [-debug]\n"},
      {{VORN_HOST_BIN, "-version"}, "vorn-host " VORN_VERSION " (commit " VORN_COMMIT ")\n"},
  };
  for (auto& c : cases) {
    test::proc p = test::spawn(c.argv);
    EXPECT_EQ(p.wait(), 0) << testing::PrintToString(c.argv);
    // rfind from position 0 can match only at the start, so the output must begin with the text
    // but may go on after it.
    EXPECT_EQ(p.stdoutText().rfind(c.stdoutHas, 0), 0u) << p.stdoutText();
  }
}

TEST(Entry, OnlyTheExactNameMounts) {
  // Any other name is a tool: it forwards to Vorn, here unreachable.
  std::vector<test::proc> procs;
  // Started together before the first wait, so the time they take overlaps.
  for (const char* name : {"vorn-helper2", "Vorn-Helper", "rmdir"})
    procs.push_back(test::spawn({linkedAs(name), "mount", "/x"}, {"VORN_SOCKET=/nonexistent/vorn.sock"}));
  for (auto& p : procs) {
    // A usage error also ends with 2; the two stderr checks tell them apart.
    EXPECT_EQ(p.wait(30), 2);
    EXPECT_NE(p.stderrText().find(": can't reach Vorn"), std::string::npos) << p.stderrText();
    EXPECT_EQ(p.stderrText().find("usage:"), std::string::npos);
  }
}

TEST(Entry, CantReachVorn) {
  std::string dir = test::tempDir("noreach");
  std::string mp = dir + "/mnt/deep";
  auto t0 = std::chrono::steady_clock::now();
  test::proc p = test::spawn({VORN_HELPER_BIN, "mount", mp, "-socket", dir + "/missing.sock"});
  EXPECT_EQ(p.wait(30), 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The helper must keep trying for over four seconds before it gives up on a socket that isn't
  // there.
  EXPECT_GT(took, 4.0);
  EXPECT_NE(p.stderrText().find("vorn-helper: can't reach Vorn at " + dir + "/missing.sock: "), std::string::npos)
      << p.stderrText();
  struct stat st;
  // The missing parent shows that a failed start made no directories on the way to the mount
  // point.
  EXPECT_NE(::stat((dir + "/mnt").c_str(), &st), 0);
  test::removeTree(dir);
}

// With a journal too: its thread must leave the signals to the task that unmounts.
void startServeStop(bool journal) {
  SCOPED_TRACE(journal ? "with a journal" : "without a journal");
  std::string dir = test::tempDir("mount");
  std::string mp = dir + "/a/b/mnt";
  test::scriptedHost host(dir + "/vorn.sock", [](const json& req) -> json {
    std::string op = req.value("op", "");
    if (op == "state") return {{"links", true}};
    if (op == "stat") return {{"kind", "dir"}, {"mode", 0755}, {"size", 0}};
    return json::object();
  });
  std::vector<std::string> argv = {VORN_HELPER_BIN, "mount", mp, "-socket", host.path(), "-scratch", dir};
  if (journal) argv.insert(argv.end(), {"-journal", dir + "/journal"});
  test::proc p = test::spawn(argv);
  ASSERT_TRUE(test::eventually([&] { return p.stdoutText() == "vorn-helper: mounted " + mp + "\n"; }))
      << p.stderrText();
  std::string mounts = test::readFile("/proc/self/mounts");
  // The spaces pin the fields of the mounts line: source vorn, this mount point, type fuse.vorn.
  // The options are then searched in that line alone, up to its newline.
  size_t at = mounts.find("vorn " + mp + " fuse.vorn ");
  ASSERT_NE(at, std::string::npos) << mounts;
  EXPECT_NE(mounts.substr(at, mounts.find('\n', at) - at).find("allow_other"), std::string::npos);
  auto reqs = host.requests();
  ASSERT_GE(reqs.size(), 2u);
  // Subscribing comes first, then the state; what follows these two is left open.
  EXPECT_EQ(reqs[0], (json{{"id", 1}, {"op", "subscribe"}}));
  EXPECT_EQ(reqs[1], (json{{"id", 2}, {"op", "state"}}));
  struct stat st;
  // The test made none of a, b or mnt, so the helper did.
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(mp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A busy mount refuses the first signal's unmount; later signals are absorbed.
  int busy = ::open(mp.c_str(), O_RDONLY | O_DIRECTORY);
  // While this descriptor is open the kernel refuses a plain unmount with EBUSY; it must be closed
  // before the umount2 below.
  ASSERT_GE(busy, 0);
  p.kill(SIGTERM);
  ::usleep(300000);
  p.kill(SIGINT);
  p.kill(SIGTERM);
  ::usleep(300000);
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(test::isMounted(mp));
  // Each refusal is said, with what to do about it.
  EXPECT_TRUE(test::eventually([&] {
    return p.stderrText().find("vorn-helper: still serving; the mount is busy: close what uses it, or unmount it "
                               "lazily with fusermount3 -u -z " + mp + "\n") != std::string::npos;
  })) << p.stderrText();
  ::close(busy);
  // An unmount from outside ends the process with 0.
  ASSERT_EQ(::umount2(mp.c_str(), 0), 0) << strerror(errno);
  EXPECT_EQ(p.wait(10), 0);
  test::removeTree(dir);
}

TEST(Mount, StartsServesAndStopsOnSignal) {
  if (!test::privateNamespace::ok()) GTEST_SKIP();
  for (bool journal : {false, true}) startServeStop(journal);
}

// A helper mounted on a scripted host that answers everything with {}.
class quietMount : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP();
    host = std::make_unique<test::scriptedHost>(dir + "/vorn.sock");
    p = test::spawn({VORN_HELPER_BIN, "mount", mp, "-socket", host->path(), "-scratch", dir});
    ASSERT_TRUE(test::eventually([&] { return p.stdoutText() == "vorn-helper: mounted " + mp + "\n"; }))
        << p.stderrText();
  }
  // Runs after a skipped or failed SetUp too, when p may not have been started. SIGKILL gives the
  // helper no chance to unmount, so the mount is taken off here, before the tree around it is
  // removed.
  void TearDown() override {
    p.kill(SIGKILL);
    p.wait(10);
    test::unmount(mp);
    test::removeTree(dir);
  }
  std::string dir = test::tempDir("mount");
  std::string mp = dir + "/mnt";
  std::unique_ptr<test::scriptedHost> host;
  test::proc p;
};

// Nothing holds the mount open here, so the first signal's unmount goes through and the process
// ends with 0.
TEST_F(quietMount, SigtermUnmountsAndExitsZero) {
  p.kill(SIGTERM);
  EXPECT_EQ(p.wait(10), 0) << p.stderrText();
  EXPECT_FALSE(test::isMounted(mp));
}

TEST_F(quietMount, VornClosingIsFatal) {
  host->closeAll();
  EXPECT_EQ(p.wait(10), 1);
  EXPECT_NE(p.stderrText().find("vorn-helper: Vorn closed the connection\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn
