// The random-operation checker: first on a plain directory, which shows the checker itself is
// right, then on the mount, and, when asked for (scripts/soak), on the mount for a long time
// while Vorn pushes invalidations and asks questions and shims move and remove files beside it.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rpc.h"
#include "shim.h"
#include "testutil.h"
#include "testutil_fsx.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

using test::json;

[[maybe_unused]] auto* ns = testing::AddGlobalTestEnvironment(new test::privateNamespace);

TEST(Fsx, PlainDirectoryMatchesTheModel) {
  std::string dir = test::tempDir("fsx");
  EXPECT_EQ(test::fsx({.dir = dir, .seed = 11, .procs = 3, .ops = 1500}), "");
  test::removeTree(dir);
}

TEST(Fsx, MountMatchesTheModel) {
  if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
  test::mountedTree t;
  ASSERT_TRUE(t.start());
  EXPECT_EQ(test::fsx({.dir = t.mnt, .seed = 7, .procs = 4, .ops = 1000, .linksRefused = true}), "");
  t.stop();
}

// Random pushes, questions and shim requests until stop; the shims work in their own directory.
void disturb(test::mountedTree& t, uint64_t seed, std::atomic<bool>& stop) {
  std::mt19937_64 rng(seed);
  for (int i = 0; !stop; i++) {
    std::string n = "/shim/n" + std::to_string(rng() % 8);
    switch (rng() % 6) {
      case 0:
        test::hostCmd(t, "inval", {"paths", "/", "/shim"});
        break;
      case 1:
        test::hostCmd(t, "inval", {rng() % 2 ? "entries" : "paths", "/p0/f1", n});
        break;
      case 2: {
        static const char* qs[] = {"table", "edits", "stats"};
        json r = test::ask(t, {{"q", qs[rng() % 3]}});
        EXPECT_FALSE(r.contains("err")) << r.dump();
        break;
      }
      case 3:
        test::ask(t, {{"q", "walk"}, {"p", "/"}, {"files", true}});
        break;
      case 4: {
        test::writeFile(t.mnt + n, "x");
        json reply;
        EXPECT_TRUE(ask({{"op", "mv"}, {"srcs", {n}}, {"dest", n + "m"}, {"backup", true}}, reply));
        break;
      }
      default: {
        json reply;
        EXPECT_TRUE(ask({{"op", "rm"}, {"ps", {n, n + "m"}}, {"r", true}}, reply));
      }
    }
  }
}

// Set VORN_SOAK_SECONDS to run; scripts/soak does.
TEST(Fsx, Soak) {
  const char* env = std::getenv("VORN_SOAK_SECONDS");
  if (!env) GTEST_SKIP() << "VORN_SOAK_SECONDS not set";
  if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
  double seconds = std::atof(env);
  uint64_t seed = std::random_device{}();
  std::printf("soak: seed %llu for %.0f s\n", static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);   // shown even if the run is killed
  test::mountedTree t;
  ::mkdir((t.base + "/shim").c_str(), 0755);
  ASSERT_TRUE(t.start());
  std::atomic<bool> stop{false};
  std::thread noise([&] { disturb(t, seed, stop); });
  // A failed assertion returns early; the disturbances end before the mount is taken down.
  struct ender {
    std::atomic<bool>& stop;
    std::thread& noise;
    ~ender() {
      stop = true;
      noise.join();
    }
  } end{stop, noise};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (uint64_t round = 0; std::chrono::steady_clock::now() < until; round++) {
    std::string r = test::fsx({.dir = t.mnt, .seed = seed + round * 16, .procs = 4, .seconds = 30, .linksRefused = true});
    ASSERT_EQ(r, "");
    ASSERT_TRUE(t.helper.running()) << t.helper.stderrText();
  }
}

}  // namespace
}  // namespace vorn
