// Measures the rm and mv shims against the system tools on the mounted file system: removing
// a base directory of many files, and moving one into another directory. Prints one
// "name value unit" line per figure, with the system tool's time over the shim's. Run as root
// (it mounts in a private namespace, the helper at /vorn where the shims expect it):
//   build/shim_bench [-files N] [-delay MICROSECONDS]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil.h"

namespace {

using vorn::bench::mounted;
using vorn::bench::report;
using vorn::bench::selfDir;
using vorn::bench::start;
using vorn::bench::stopMount;

using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Seconds the command took; negative when it failed.
double run(const std::vector<std::string>& argv) {
  auto t0 = clk::now();
  pid_t pid = start(argv);
  int st = 0;
  ::waitpid(pid, &st, 0);
  double took = std::chrono::duration<double>(clk::now() - t0).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? took : -1;
}

void compare(const char* what, double shim, double system) {
  std::string n = what;
  if (shim < 0 || system < 0) {
    fprintf(stderr, "shim_bench: %s failed (%s)\n", what, shim < 0 ? "shim" : "system tool");
    return;
  }
  report((n + " shim").c_str(), shim * 1e3, "ms");
  report((n + " system").c_str(), system * 1e3, "ms");
  report((n + " system/shim").c_str(), system / shim, "x");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, delay = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    int v = atoi(argv[i + 1]);
    if (f == "-files") files = v;
    else if (f == "-delay") delay = v;
  }
  if (!vorn::bench::privateMounts("shim_bench", false)) return 1;
  ::mkdir("/vorn", 0755);
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mount("tmpfs", "/vorn", "tmpfs", 0, "mode=0755") != 0) {
    perror("shim_bench: tmpfs on /run and /vorn");
    return 1;
  }
  char tmpl[] = "/tmp/vorn-shimbench-XXXXXX";
  std::string top = ::mkdtemp(tmpl);
  std::string base = top + "/base", scratch = top + "/scratch", shims = top + "/shims";
  fs::create_directories(scratch);
  // One tree per run, so that each tool meets a tree the kernel has not seen yet.
  for (const char* tree : {"rm-shim", "rm-system", "mv-shim", "mv-system"}) {
    std::string dir = base + "/" + tree;
    fs::create_directories(dir);
    for (int f = 0; f < files; f++) std::ofstream(dir + "/f" + std::to_string(f)) << "x";
  }
  fs::create_directories(base + "/to-shim");
  fs::create_directories(base + "/to-system");
  std::string bin = selfDir();
  fs::create_directories(shims);
  fs::create_symlink(bin + "/vorn-helper", shims + "/rm");
  fs::create_symlink(bin + "/vorn-helper", shims + "/mv");

  pid_t host = start({bin + "/vorn-host", "serve", base, "-socket", top + "/vorn.sock", "-scratch", scratch,
                      "-control", top + "/control.sock", "-delay", std::to_string(delay), "-watch=false"});
  for (int i = 0; i < 200 && !fs::exists(top + "/vorn.sock"); i++) ::usleep(20000);
  pid_t helper = start({bin + "/vorn-helper", "mount", "/vorn", "-socket", top + "/vorn.sock", "-scratch", scratch});
  for (int i = 0; i < 500 && !(mounted("/vorn") && fs::exists("/run/vorn-overlay.sock")); i++) ::usleep(10000);
  if (!mounted("/vorn")) {
    fprintf(stderr, "shim_bench: the helper did not mount\n");
    return 1;
  }

  printf("%d files per tree\n", files);
  double rmShim = run({shims + "/rm", "-rf", "/vorn/rm-shim"});
  double rmSystem = run({"/usr/bin/rm", "-rf", "/vorn/rm-system"});
  compare("rm -rf", rmShim, rmSystem);
  double mvShim = run({shims + "/mv", "/vorn/mv-shim", "/vorn/to-shim"});
  double mvSystem = run({"/usr/bin/mv", "/vorn/mv-system", "/vorn/to-system"});
  compare("mv dir", mvShim, mvSystem);

  stopMount(helper, "/vorn", host);
  fs::remove_all(top);
  return 0;
}
