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

  // Makes the directories; fill base before start.
  mountedTree();
  // Starts both with the given rules text ("" for none); false (with a gtest failure) if the
  // mount does not come up.
  bool start(const std::string& rules = "");
  // Unmounts, waits for the helper to end, stops the host and removes dir.
  void stop();
  ~mountedTree() { stop(); }

  std::string at(const std::string& rel) const { return mnt + "/" + rel; }
};

// Runs a shell command line; its exit code, with the output in out.
int sh(const std::string& cmd, std::string* out = nullptr, const std::string& cwd = "");

}  // namespace vorn::test
