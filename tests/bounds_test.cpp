// What the helper holds stays bounded by what is in use, not by what passed through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testutil.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

[[maybe_unused]] auto* ns = testing::AddGlobalTestEnvironment(new test::privateNamespace);

// Entries of /proc/PID/WHAT: open files ("fd") or threads ("task").
size_t procEntries(pid_t pid, const char* what) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what)) n++;
  return n;
}
size_t openFiles(pid_t pid) { return procEntries(pid, "fd"); }

// More files than the open-file limit, base files and files made on the mount alike, each opened
// and closed once: no descriptor may stay behind per file.
TEST(Bounds, OpeningManyFilesHoldsNoDescriptorPerFile) {
  if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
  constexpr int dirs = 25, perDir = 1000;   // 25,000 in the base, as many made on the mount
  test::mountedTree t;
  for (int d = 0; d < dirs; d++) {
    std::string dir = t.base + "/d" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < perDir; i++) ::close(::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  ASSERT_TRUE(t.start());
  size_t before = openFiles(t.helper.pid);
  int failures = 0;
  for (int d = 0; d < dirs; d++) {
    for (int i = 0; i < perDir; i++) {
      std::string name = "/d" + std::to_string(d) + "/f" + std::to_string(i);
      int fd = ::open(t.at(name.substr(1)).c_str(), O_RDONLY | O_CLOEXEC);
      failures += fd < 0;
      if (fd >= 0) ::close(fd);
      fd = ::open(t.at(name.substr(1) + "n").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      failures += fd < 0;
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(failures, 0);
  // Releases reach the helper after close returns; give them a moment.
  EXPECT_TRUE(test::eventually([&] { return openFiles(t.helper.pid) <= before + 8; }))
      << "before " << before << ", after " << openFiles(t.helper.pid);
  t.stop();
}

// Names made and removed again, each once, in a base directory: what the helper holds in use
// afterwards does not grow with how many there were. The first few thousand bring up what any
// work needs (request loops and their buffers); thirty thousand more must add nothing to it.
TEST(Bounds, NamesMadeAndRemovedLeaveNothingBehind) {
  if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
  test::mountedTree t;
  ::mkdir((t.base + "/work").c_str(), 0755);
  ASSERT_TRUE(t.start());
  int failures = 0;
  auto churn = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      std::string p = t.at("work/n" + std::to_string(i));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      failures += fd < 0 || ::close(fd) < 0 || ::unlink(p.c_str()) < 0;
    }
  };
  // Each request thread holds a buffer of a megabyte, and how many stay idle after a burst
  // (at most eight) varies from run to run; counted out, the heap is what the names left behind.
  int64_t threads = 0;
  auto heapMb = [&] {
    int64_t mb = test::ask(t, {{"q", "stats"}})["stats"].value("mem.heap.mb", int64_t(-1));
    threads = static_cast<int64_t>(procEntries(t.helper.pid, "task"));
    return mb - threads;
  };
  churn(0, 3000);
  int64_t before = heapMb(), threadsBefore = threads;
  churn(3000, 33000);
  EXPECT_EQ(failures, 0);
  int64_t after = -1;
  EXPECT_TRUE(test::eventually([&] { return (after = heapMb()) <= before + 1 && threads <= threadsBefore + 8; }, 5))
      << "in use less a megabyte per thread, before: " << before << " MB, after: " << after << " MB; threads "
      << threadsBefore << " then " << threads;
  t.stop();
}

}  // namespace
}  // namespace vorn
