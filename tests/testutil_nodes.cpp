/*
 * Runs vorn-host and vorn-helper as child processes around one temporary directory, and gives
 * tests short ways to query the host and run shell commands. The constructor makes the
 * directories, start brings up the host and then calls mountHelper, and stop takes things down in
 * the reverse order. The helper reaches the host through one socket under dir, hostCmd and ask
 * through the other.
 */
#include "testutil_nodes.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "rpc.h"

namespace vorn::test {

mountedTree::mountedTree() {
  dir = tempDir("mnt");
  base = dir + "/base";
  scratch = dir + "/scratch";
  mnt = dir + "/mnt";
  ::mkdir(base.c_str(), 0755);
  ::mkdir(scratch.c_str(), 0755);
}

bool mountedTree::start(const std::string& rules) {
  std::vector<std::string> args = {VORN_HOST_BIN, "serve", base,          "-socket", dir + "/vorn.sock",
                                   "-control",    dir + "/ctl.sock", "-scratch", scratch, "-watch=false"};
  if (!rules.empty()) {
    writeFile(dir + "/rules", rules);
    args.push_back("-rules");
    args.push_back(dir + "/rules");
  }
  args.insert(args.end(), hostFlags.begin(), hostFlags.end());
  host = spawn(args);
  if (!eventually([&] { return host.stdoutText().find("serving") != std::string::npos || !host.running(); })) {
    ADD_FAILURE() << "vorn-host did not start: " << host.stderrText();
    return false;
  }
  return mountHelper();
}

bool mountedTree::mountHelper() {
  std::vector<std::string> args = {VORN_HELPER_BIN, "mount", mnt, "-socket", dir + "/vorn.sock", "-scratch", scratch};
  args.insert(args.end(), helperFlags.begin(), helperFlags.end());
  helper = spawn(args);
  // The wait also ends when the helper exits, so the mount is tested once more to tell the two
  // outcomes apart.
  if (!eventually([&] { return isMounted(mnt) || !helper.running(); }) || !isMounted(mnt)) {
    ADD_FAILURE() << "vorn-helper did not mount: " << helper.stderrText();
    return false;
  }
  return true;
}

void mountedTree::stop() {
  if (!mnt.empty() && isMounted(mnt)) {
    // A plain unmount fails while something in the mount is in use; after retrying, the mount is
    // detached lazily.
    if (!eventually([&] { return ::umount2(mnt.c_str(), 0) == 0; }, 5)) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  if (helper.pid > 0) {
    EXPECT_EQ(helper.wait(10), 0) << helper.stderrText();
    // Sanitizer builds report on standard error; the helper's _exit keeps its code at 0.
    EXPECT_EQ(helper.stderrText().find("Sanitizer"), std::string::npos) << helper.stderrText();
  }
  if (host.pid > 0) {
    host.kill(SIGCONT);   // a test may have stopped it
    host.kill(SIGTERM);
    host.wait(10);
  }
  if (!dir.empty()) removeTree(dir);
  // With both names empty, a second stop, such as the destructor's after an explicit call, skips
  // the unmount and the removal.
  dir.clear();
  mnt.clear();
}

std::string hostCmd(const mountedTree& t, const std::string& cmd, const std::vector<std::string>& args, int want) {
  std::vector<std::string> argv = {VORN_HOST_BIN, cmd, "-control", t.dir + "/ctl.sock"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc p = spawn(argv);
  EXPECT_EQ(p.wait(120), want) << p.stderrText();
  return p.stdoutText();
}

json ask(const mountedTree& t, const json& q) {
  // The last argument turns exceptions off, so text that is not JSON gives a discarded value.
  json r = json::parse(hostCmd(t, "ask", {encode(q)}), nullptr, false);
  EXPECT_FALSE(r.is_discarded());
  return r;
}

int sh(const std::string& cmd, std::string* out, const std::string& cwd) {
  proc p = spawn({"/bin/sh", "-c", cmd + " 2>&1"}, {}, "", cwd);
  int code = p.wait(120);
  if (out) *out = p.stdoutText();
  return code;
}

}  // namespace vorn::test
