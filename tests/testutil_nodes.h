#pragma once
// A real mount: vorn-host serving a temporary base directory, and vorn-helper mounted on a
// temporary mount point against it.
#include <string>
#include <vector>

#include "testutil.h"

namespace vorn::test {

struct mountedTree {
  std::string dir;       // everything below lives here
  std::string base;      // the base tree the host serves
  std::string scratch;   // the scratch share
  std::string mnt;       // the mount point
  proc host, helper;
  std::vector<std::string> hostFlags;   // more vorn-host serve flags; later ones win
  std::vector<std::string> helperFlags;   // more vorn-helper mount flags

  // Makes the directories; fill base before start.
  mountedTree();
  // Starts both with the given rules text ("" for none); false (with a gtest failure) if the
  // mount does not come up.
  bool start(const std::string& rules = "");
  // Starts the helper alone (again, after it ended); false (with a gtest failure) if the mount
  // does not come up.
  bool mountHelper();
  // Unmounts, waits for the helper to end, stops the host and removes dir.
  void stop();
  ~mountedTree() { stop(); }

  std::string at(const std::string& rel) const { return mnt + "/" + rel; }
};

// Runs vorn-host with the command and arguments against the tree's control socket; its output.
// A status other than want is a test failure.
std::string hostCmd(const mountedTree& t, const std::string& cmd, const std::vector<std::string>& args, int want = 0);
// Asks the helper one question through vorn-host; the answer (discarded when not JSON).
json ask(const mountedTree& t, const json& q);

// Runs a shell command line; its exit code, with the output in out.
int sh(const std::string& cmd, std::string* out = nullptr, const std::string& cwd = "");

}  // namespace vorn::test
