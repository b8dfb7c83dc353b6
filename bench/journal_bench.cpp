// Measures what the journal costs: the same work through a mount without it and with it
// (-journal), alternating runs, best of each. Figures: create+write+close of N new files, a
// rename and a chmod of each, and small writes to files already open (which the journal never
// sees). Prints one "name value unit" line per figure. Run as root (it mounts in a private
// namespace):
//   build/journal_bench [-files N] [-runs N]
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

namespace {

using clk = std::chrono::steady_clock;

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

pid_t start(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

bool mounted(const std::string& mp) {
  std::ifstream f("/proc/self/mounts");
  std::string line;
  while (std::getline(f, line))
    if (line.find(" " + mp + " fuse") != std::string::npos) return true;
  return false;
}

double timed(const std::function<void()>& f) {
  auto t0 = clk::now();
  f();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

struct figures {
  double create = 1e9, rename = 1e9, chmod = 1e9, write = 1e9;   // microseconds per call
};

// One mounted run against a fresh base and scratch share.
bool run(const std::string& top, bool journal, int files, figures& best) {
  std::string base = top + "/base", scratch = top + "/scratch", mp = top + "/mnt";
  std::filesystem::remove_all(base);
  std::filesystem::remove_all(scratch);
  std::filesystem::remove(top + "/journal");
  std::filesystem::create_directories(base);
  std::filesystem::create_directories(scratch);
  std::filesystem::create_directories(mp);
  std::string bin = selfDir();
  pid_t host = start({bin + "/vorn-host", "serve", base, "-socket", top + "/vorn.sock", "-scratch", scratch,
                      "-control", top + "/control.sock", "-watch=false"});
  for (int i = 0; i < 200 && !std::filesystem::exists(top + "/vorn.sock"); i++) ::usleep(20000);
  std::vector<std::string> args = {bin + "/vorn-helper", "mount", mp, "-socket", top + "/vorn.sock",
                                   "-scratch", scratch};
  if (journal) args.insert(args.end(), {"-journal", top + "/journal"});
  pid_t helper = start(args);
  for (int i = 0; i < 500 && !mounted(mp); i++) ::usleep(10000);
  bool ok = mounted(mp);
  if (ok) {
    std::string dir = mp + "/new";
    ::mkdir(dir.c_str(), 0755);
    double create = timed([&] {
      for (int i = 0; i < files; i++) {
        int fd = ::open((dir + "/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) continue;
        if (::write(fd, "hello\n", 6) != 6) perror("write");
        ::close(fd);
      }
    });
    double rename = timed([&] {
      for (int i = 0; i < files; i++)
        ::rename((dir + "/n" + std::to_string(i)).c_str(), (dir + "/m" + std::to_string(i)).c_str());
    });
    double chmod = timed([&] {
      for (int i = 0; i < files; i++) ::chmod((dir + "/m" + std::to_string(i)).c_str(), 0600);
    });
    int fd = ::open((dir + "/big").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string block(4096, 'x');
    int writes = files * 4;
    double write = timed([&] {
      for (int i = 0; i < writes; i++)
        if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i % 256) * 4096) < 0) perror("pwrite");
    });
    ::close(fd);
    best.create = std::min(best.create, create * 1e6 / files);
    best.rename = std::min(best.rename, rename * 1e6 / files);
    best.chmod = std::min(best.chmod, chmod * 1e6 / files);
    best.write = std::min(best.write, write * 1e6 / writes);
  }
  ::kill(helper, SIGTERM);
  ::waitpid(helper, nullptr, 0);
  if (mounted(mp)) ::umount2(mp.c_str(), MNT_DETACH);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  return ok;
}

void report(const char* name, double without, double with) {
  printf("%-24s %10.2f us  %10.2f us  %+7.1f %%\n", name, without, with, (with / without - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 5000, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    int v = atoi(argv[i + 1]);
    if (f == "-files") files = v;
    else if (f == "-runs") runs = v;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("journal_bench: needs root for a private mount namespace");
    return 1;
  }
  ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755");
  char tmpl[] = "/tmp/vorn-jbench-XXXXXX";
  std::string top = ::mkdtemp(tmpl);
  figures without, with;
  for (int r = 0; r < runs; r++) {
    if (!run(top, false, files, without) || !run(top, true, files, with)) {
      fprintf(stderr, "journal_bench: the helper did not mount\n");
      return 1;
    }
  }
  printf("%-24s %13s  %13s  %9s\n", "per call, best of runs", "no journal", "journal", "cost");
  report("create+write+close", without.create, with.create);
  report("rename", without.rename, with.rename);
  report("chmod", without.chmod, with.chmod);
  report("4 KiB write", without.write, with.write);
  std::filesystem::remove_all(top);
  return 0;
}
