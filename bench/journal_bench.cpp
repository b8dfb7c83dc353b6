// Measures what the journal costs: the same work through two mounts at once, one without it and
// one with it (-journal), in alternating batches. Figures per call: create+write+close of N new
// files, a rename and a chmod of each, and 4 KiB writes to a file kept open (which the journal
// never sees), in elapsed time and in the helper's CPU time. Run as root (it mounts in a private namespace):
//   build/journal_bench [-files N] [-batch N]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "benchutil.h"

namespace {

using clk = std::chrono::steady_clock;
using vorn::bench::mounted;
using vorn::bench::selfDir;
using vorn::bench::start;

double timed(const std::function<void()>& f) {
  auto t0 = clk::now();
  f();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

struct figures {
  double create = 0, rename = 0, chmod = 0, write = 0;   // seconds in all
  double cpuCreate = 0, cpuRename = 0, cpuChmod = 0, cpuWrite = 0;   // the helper's CPU seconds
};

// CPU time of every thread of pid so far, in seconds: unlike elapsed time it hardly moves with
// what else the machine runs.
double cpuOf(pid_t pid) {
  double s = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) s += ns / 1e9;
  }
  return s;
}

struct side {
  std::string top, mp;
  pid_t host = -1, helper = -1;
  int fd = -1;   // a file kept open for the writes
};

bool up(side& m, bool journal) {
  std::string base = m.top + "/base", scratch = m.top + "/scratch";
  m.mp = m.top + "/mnt";
  for (const std::string& d : {base, scratch, m.mp}) std::filesystem::create_directories(d);
  std::string bin = selfDir();
  m.host = start({bin + "/vorn-host", "serve", base, "-socket", m.top + "/vorn.sock", "-scratch", scratch,
                  "-control", m.top + "/control.sock", "-watch=false"});
  for (int i = 0; i < 200 && !std::filesystem::exists(m.top + "/vorn.sock"); i++) ::usleep(20000);
  std::vector<std::string> args = {bin + "/vorn-helper", "mount", m.mp, "-socket", m.top + "/vorn.sock",
                                   "-scratch", scratch};
  if (journal) args.insert(args.end(), {"-journal", m.top + "/journal"});
  m.helper = start(args);
  for (int i = 0; i < 500 && !mounted(m.mp); i++) ::usleep(10000);
  if (!mounted(m.mp)) return false;
  ::mkdir((m.mp + "/new").c_str(), 0755);
  m.fd = ::open((m.mp + "/new/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);   // kept from the other side's children
  return m.fd >= 0;
}

void down(side& m) {
  if (m.fd >= 0) ::close(m.fd);
  if (mounted(m.mp)) ::umount2(m.mp.c_str(), MNT_DETACH);   // the helper ends with its mount
  if (m.helper > 0) ::waitpid(m.helper, nullptr, 0);
  if (m.host > 0) {
    ::kill(m.host, SIGTERM);
    ::waitpid(m.host, nullptr, 0);
  }
}

// One batch of files [from, to) through m, timed into f.
void batch(side& m, int from, int to, figures& f) {
  std::string dir = m.mp + "/new";
  double c0 = cpuOf(m.helper);
  f.create += timed([&] {
    for (int i = from; i < to; i++) {
      int fd = ::open((dir + "/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      if (::write(fd, "hello\n", 6) != 6) perror("write");
      ::close(fd);
    }
  });
  double c1 = cpuOf(m.helper);
  f.rename += timed([&] {
    for (int i = from; i < to; i++)
      ::rename((dir + "/n" + std::to_string(i)).c_str(), (dir + "/m" + std::to_string(i)).c_str());
  });
  double c2 = cpuOf(m.helper);
  f.chmod += timed([&] {
    for (int i = from; i < to; i++) ::chmod((dir + "/m" + std::to_string(i)).c_str(), 0600);
  });
  double c3 = cpuOf(m.helper);
  std::string block(4096, 'x');
  f.write += timed([&] {
    for (int i = from; i < to; i++)
      if (::pwrite(m.fd, block.data(), block.size(), static_cast<off_t>(i % 256) * 4096) < 0) perror("pwrite");
  });
  double c4 = cpuOf(m.helper);
  f.cpuCreate += c1 - c0;
  f.cpuRename += c2 - c1;
  f.cpuChmod += c3 - c2;
  f.cpuWrite += c4 - c3;
}

void report(const char* name, double without, double with) {
  printf("%-24s %10.2f us  %10.2f us  %+7.1f %%\n", name, without, with, (with / without - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 5000, step = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    int v = atoi(argv[i + 1]);
    if (f == "-files") files = v;
    else if (f == "-batch") step = std::max(1, v);
  }
  if (!vorn::bench::privateMounts("journal_bench")) return 1;
  char tmpl[] = "/tmp/vorn-jbench-XXXXXX";
  std::string top = ::mkdtemp(tmpl);
  side plain, kept;
  plain.top = top + "/plain";
  kept.top = top + "/kept";
  bool ok = up(plain, false) && up(kept, true);
  figures without, with;
  // Batches alternate between the two mounts, so a machine busy with other work weighs on both.
  for (int i = 0; ok && i < files; i += step) {
    batch(plain, i, std::min(files, i + step), without);
    batch(kept, i, std::min(files, i + step), with);
  }
  down(plain);
  down(kept);
  std::filesystem::remove_all(top);
  if (!ok) {
    fprintf(stderr, "journal_bench: the helper did not mount\n");
    return 1;
  }
  printf("%-24s %13s  %13s  %9s\n", "per call", "no journal", "journal", "cost");
  report("create+write+close", without.create * 1e6 / files, with.create * 1e6 / files);
  report("rename", without.rename * 1e6 / files, with.rename * 1e6 / files);
  report("chmod", without.chmod * 1e6 / files, with.chmod * 1e6 / files);
  report("4 KiB write", without.write * 1e6 / files, with.write * 1e6 / files);
  report("helper CPU: create", without.cpuCreate * 1e6 / files, with.cpuCreate * 1e6 / files);
  report("helper CPU: rename", without.cpuRename * 1e6 / files, with.cpuRename * 1e6 / files);
  report("helper CPU: chmod", without.cpuChmod * 1e6 / files, with.cpuChmod * 1e6 / files);
  report("helper CPU: 4 KiB write", without.cpuWrite * 1e6 / files, with.cpuWrite * 1e6 / files);
  return 0;
}
