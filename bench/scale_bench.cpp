// Measures the helper at scale against vorn-host on a generated tree: the mount of a base of a
// million files, a cold `find` of all of it, the helper's memory after that, and "edits" and
// "table" over 100,000 changes. Prints one "name value unit" line per figure. Run as root (it
// mounts in a private namespace and drops the page cache before the cold find):
//   build/scale_bench [-dirs N] [-files N] [-changes N] [-dir PATH] [-host FLAG]
// The base tree has dirs directories of files empty files each (defaults 1000 and 1000), made
// below PATH (default /tmp) and removed at the end. Each -host FLAG goes to vorn-host serve.
#include <fcntl.h>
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

#include "rpc.h"

#include "benchutil.h"

namespace {

using vorn::bench::ask;
using vorn::bench::mounted;
using vorn::bench::report;
using vorn::bench::selfDir;
using vorn::bench::start;
using vorn::bench::stopMount;

using vorn::json;
using clk = std::chrono::steady_clock;

double secondsSince(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// A line of /proc/PID/status ("VmRSS", "VmHWM") in MB; -1 when unreadable.
double memoryMb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

// Runs find over dir; the number of paths it printed, or -1 when it failed.
long findCount(const std::string& dir) {
  std::string cmd = "find '" + dir + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  long lines = 0;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    for (size_t i = 0; i < n; i++) lines += buf[i] == '\n';
  return ::pclose(p) == 0 ? lines : -1;
}

void dropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

}  // namespace

int main(int argc, char** argv) {
  int dirs = 1000, files = 1000, changes = 100000;
  std::string at = "/tmp";
  std::vector<std::string> hostFlags;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "-dir" || f == "-host") {
      if (f == "-dir") at = argv[i + 1];
      else hostFlags.push_back(argv[i + 1]);
      continue;
    }
    int v = atoi(argv[i + 1]);
    if (f == "-dirs") dirs = v;
    else if (f == "-files") files = v;
    else if (f == "-changes") changes = v;
  }
  if (dirs <= 0 || files <= 0 || changes < 0) {
    fprintf(stderr, "usage: scale_bench [-dirs N] [-files N] [-changes N] [-dir PATH] [-host FLAG]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);   // each figure as it comes: the whole run takes minutes
  if (!vorn::bench::privateMounts("scale_bench")) return 1;
  std::string tmpl = at + "/vorn-scale-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    perror("scale_bench: mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  std::string base = dir + "/base", scratch = dir + "/scratch", mp = dir + "/mnt", ctl = dir + "/control.sock";
  std::filesystem::create_directories(scratch);
  auto t0 = clk::now();
  for (int d = 0; d < dirs; d++) {
    std::string sub = base + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < files; f++) {
      int fd = ::open((sub + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  double entries = dirs + double(dirs) * files;
  report("base entries", entries, "");
  report("base made in", secondsSince(t0), "s");

  std::string bin = selfDir();
  std::vector<std::string> hostArgs = {bin + "/vorn-host", "serve", base,       "-socket",        dir + "/vorn.sock",
                                       "-scratch",          scratch, "-control", ctl, "-watch=false", "-reclaim=false"};
  hostArgs.insert(hostArgs.end(), hostFlags.begin(), hostFlags.end());
  pid_t host = start(hostArgs);
  for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/vorn.sock"); i++) ::usleep(20000);
  dropCaches();
  t0 = clk::now();
  pid_t helper = start({bin + "/vorn-helper", "mount", mp, "-socket", dir + "/vorn.sock", "-scratch", scratch});
  for (int i = 0; i < 3000 && !mounted(mp); i++) ::usleep(10000);
  if (!mounted(mp)) {
    fprintf(stderr, "scale_bench: the helper did not mount\n");
    return 1;
  }
  report("mounted in", secondsSince(t0), "s");

  t0 = clk::now();
  long found = findCount(mp);
  report("cold find", secondsSince(t0), "s");
  report("cold find paths (root included)", double(found), "");
  report("helper memory after find", memoryMb(helper, "VmRSS"), "MB");
  report("helper peak memory", memoryMb(helper, "VmHWM"), "MB");

  // The changes: new files in new directories, edited, renamed, removed and re-moded base files,
  // in equal parts, spread over the tree.
  t0 = clk::now();
  long total = long(dirs) * files;
  for (int i = 0; i < changes; i++) {
    long leaf = (long(i) * 7919) % total;
    std::string p = mp + "/d" + std::to_string(leaf / files) + "/f" + std::to_string(leaf % files);
    switch (i % 5) {
      case 0: {
        std::string d = mp + "/new" + std::to_string(i / 500);
        ::mkdir(d.c_str(), 0755);
        std::ofstream(d + "/n" + std::to_string(i)) << i;
        break;
      }
      case 1: std::ofstream(p, std::ios::app) << "more"; break;
      case 2: (void)::rename(p.c_str(), (p + ".moved").c_str()); break;
      case 3: (void)::unlink(p.c_str()); break;
      default: (void)::chmod(p.c_str(), 0600); break;
    }
  }
  report("changes made", changes, "");
  report("changes made in", secondsSince(t0), "s");
  for (const char* q : {"edits", "table"}) {
    (void)ask(ctl, {{"q", "stats"}, {"reset", true}});
    t0 = clk::now();
    json r = ask(ctl, {{"q", q}});
    std::string name = q;
    report((name + " answered in").c_str(), secondsSince(t0), "s");
    report((name + " answer has error").c_str(), r.contains("err") ? 1 : 0, "");
    // What the helper spent on it, and the requests to the host it needed.
    json st = vorn::object(ask(ctl, {{"q", "stats"}}), "stats");
    report((name + " time in the helper").c_str(), st.value("ms.q." + name, 0.0) / 1000, "s");
    double reqs = 0;
    for (auto& [k, v] : st.items())
      if (k.starts_with("m.") && !k.starts_with("m.bytes") && k != "m.answer" && v.is_number()) reqs += v.get<double>();
    report((name + " host requests").c_str(), reqs, "");
  }
  report("helper memory after the changes", memoryMb(helper, "VmRSS"), "MB");

  stopMount(helper, mp, host);
  std::filesystem::remove_all(dir);
  return 0;
}
