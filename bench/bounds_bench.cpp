// The helper's memory after work that passes through it: a listing of a large directory, many
// files created and removed by eight threads at once, and a stat of every listed entry; its peak
// during the listing beside the size of the listing itself; and its threads before, right after
// the creates and once idle. Prints one "name value unit" line per figure. Run as
// root (it mounts in a private namespace):
//   build/bounds_bench [-entries N] [-created N] [-max-growth MiB]
// With -max-growth it also checks that the churn gave its memory and threads back: once idle,
// the helper's RSS is at most that much above where it was before the creates, and no more
// threads run than before them plus the idle workers the mount keeps; exit status 1 when not.
#include <dirent.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"

namespace {

using vorn::bench::mounted;
using vorn::bench::report;
using vorn::bench::selfDir;
using vorn::bench::start;
using vorn::bench::stop;

// A field of /proc/PID/status in MiB (VmRSS now, VmHWM the peak so far).
double statusMb(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024;
  return 0;
}

// Resets the peak so the next VmHWM is the peak of what follows.
void resetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

}  // namespace

int main(int argc, char** argv) {
  long entries = 1000000, created = 100000;
  double maxGrowth = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "-entries")) entries = std::atol(argv[i + 1]);
    else if (!strcmp(argv[i], "-created")) created = std::atol(argv[i + 1]);
    else if (!strcmp(argv[i], "-max-growth")) maxGrowth = std::atof(argv[i + 1]);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);   // each figure as it comes, also into a pipe
  if (!vorn::bench::privateMounts("bounds_bench")) return 1;
  char tmpl[] = "/tmp/vorn-bounds-XXXXXX";
  std::string top = ::mkdtemp(tmpl);
  std::string base = top + "/base", scratch = top + "/scratch", mp = top + "/mnt";
  for (auto& d : {base, base + "/big", base + "/work", scratch, mp}) ::mkdir(d.c_str(), 0755);
  char name[32];
  for (long i = 0; i < entries; i++) {
    snprintf(name, sizeof name, "/big/f%07ld", i);
    int fd = ::open((base + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  std::string bin = selfDir();
  pid_t host = start({bin + "/vorn-host", "serve", base, "-socket", top + "/vorn.sock", "-scratch", scratch,
                      "-control", top + "/ctl.sock", "-watch=false"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pid_t helper = start({bin + "/vorn-helper", "mount", mp, "-socket", top + "/vorn.sock", "-scratch", scratch});
  for (int i = 0; i < 200 && !mounted(mp); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!mounted(mp)) {
    fprintf(stderr, "bounds_bench: the helper did not mount\n");
    return 1;
  }
  struct stat st;
  ::stat((mp + "/big").c_str(), &st);
  report("rss.start", statusMb(helper, "VmRSS:"), "MiB");

  // The listing's own size: what the host sends for it, names, attributes, backing paths and keys.
  double listingMb = 0;
  for (long i = 0; i < entries; i++) listingMb += 4 + 8 + 22 + (base.size() + 14) + 2 + 24;
  listingMb /= 1 << 20;
  resetPeak(helper);
  std::vector<std::string> names;
  names.reserve(entries);
  if (DIR* d = ::opendir((mp + "/big").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  report("listing.entries", static_cast<double>(names.size()), "entries");
  report("listing.size", listingMb, "MiB");
  report("rss.peak.listing", statusMb(helper, "VmHWM:"), "MiB");
  report("rss.after.listing", statusMb(helper, "VmRSS:"), "MiB");

  double threadsBefore = statusMb(helper, "Threads:") * 1024, rssBefore = statusMb(helper, "VmRSS:");
  report("threads.before.created", threadsBefore, "threads");
  report("rss.before.created", rssBefore, "MiB");
  std::string work = mp + "/work/";
  std::vector<std::thread> churn;
  constexpr int kChurners = 8;
  for (int t = 0; t < kChurners; t++)
    churn.emplace_back([&, t] {
      for (long i = t; i < created; i += kChurners) {
        std::string p = work + "n" + std::to_string(i);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)!::write(fd, "x", 1);
          ::close(fd);
        }
        ::unlink(p.c_str());
      }
    });
  for (auto& t : churn) t.join();
  report("rss.after.created.removed", statusMb(helper, "VmRSS:"), "MiB");
  report("threads.after.created", statusMb(helper, "Threads:") * 1024, "threads");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::stat((mp + "/work").c_str(), &st);   // one request more: an idle thread ends as it finishes one
  double threadsIdle = statusMb(helper, "Threads:") * 1024, rssIdle = statusMb(helper, "VmRSS:");
  report("threads.idle", threadsIdle, "threads");
  report("rss.idle.created.removed", rssIdle, "MiB");
  int status = 0;
  constexpr int keptIdle = 8;   // request loops the mount keeps waiting (main.cpp)
  if (maxGrowth >= 0 && rssIdle - rssBefore > maxGrowth) {
    fprintf(stderr, "bounds_bench: RSS grew by %.1f MiB over the churn (at most %.1f)\n", rssIdle - rssBefore,
            maxGrowth);
    status = 1;
  }
  if (maxGrowth >= 0 && threadsIdle > threadsBefore + keptIdle) {
    fprintf(stderr, "bounds_bench: %.0f threads once idle, %.0f before the churn\n", threadsIdle, threadsBefore);
    status = 1;
  }

  long stats = 0;
  for (long round = 0; stats < 1000000 && !names.empty(); round++)
    for (size_t i = 0; i < names.size() && stats < 1000000; i++, stats++) ::lstat((mp + "/big/" + names[i]).c_str(), &st);
  report("stats", static_cast<double>(stats), "stats");
  report("rss.after.stats", statusMb(helper, "VmRSS:"), "MiB");
  report("rss.peak.all", statusMb(helper, "VmHWM:"), "MiB");

  ::kill(helper, SIGTERM);
  for (int i = 0; i < 100 && mounted(mp); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (mounted(mp)) ::umount2(mp.c_str(), MNT_DETACH);
  ::waitpid(helper, nullptr, 0);
  stop(host);
  std::filesystem::remove_all(top);
  return status;
}
