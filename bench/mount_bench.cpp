// Measures the mounted file system against vorn-host on a generated base tree: a cold walk, a
// warm walk, whole-file reads, small-file creation and a large readdir; then, against a second
// host that takes -slow microseconds per request, first opens one after another and in
// parallel, and a cached stat while another open waits for that host; and what one request
// costs, answered from memory and answered by Vorn. Prints one
// "name value unit" line per figure. Run as root (it mounts in a private namespace):
//   build/mount_bench [-dirs N] [-files N] [-size BYTES] [-delay MICROSECONDS] [-slow MICROSECONDS]
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchutil.h"

namespace {

using vorn::bench::mounted;
using vorn::bench::report;
using vorn::bench::selfDir;
using vorn::bench::start;
using vorn::bench::stop;
using vorn::bench::stopMount;

using clk = std::chrono::steady_clock;

double timed(const std::function<void()>& f) {
  auto t0 = clk::now();
  f();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// Stats every entry below dir; the number of entries seen.
size_t walk(const std::string& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      n++;
      if (S_ISDIR(st.st_mode)) subdirs.push_back(p);
    }
  }
  ::closedir(d);
  for (auto& s : subdirs) n += walk(s);
  return n;
}

}  // namespace

// Requests the helper sent Vorn since it started: its "m." counters, the byte counts aside.
long hostRequests(const std::string& bin, const std::string& control) {
  std::string cmd = bin + "/vorn-host ask -control " + control + " stats";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("stats") || !j["stats"].is_object()) return -1;
  long total = 0;
  for (auto& [k, v] : j["stats"].items())
    if (k.starts_with("m.") && !k.starts_with("m.bytes") && v.is_number()) total += v.get<long>();
  return total;
}

int main(int argc, char** argv) {
  int dirs = 200, files = 50, size = 16384, delay = 0, slow = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    int v = atoi(argv[i + 1]);
    if (f == "-dirs") dirs = v;
    else if (f == "-files") files = v;
    else if (f == "-size") size = v;
    else if (f == "-delay") delay = v;
    else if (f == "-slow") slow = v;
  }
  if (!vorn::bench::privateMounts("mount_bench")) return 1;
  char tmpl[] = "/tmp/vorn-bench-XXXXXX";
  std::string top = ::mkdtemp(tmpl);
  std::string base = top + "/base", scratch = top + "/scratch", mp = top + "/mnt";
  std::filesystem::create_directories(base);
  std::filesystem::create_directories(scratch);
  std::string content(size, 'x');
  for (int d = 0; d < dirs; d++) {
    std::string dir = base + "/d" + std::to_string(d / 20) + "/e" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < files; f++) std::ofstream(dir + "/f" + std::to_string(f)) << content;
  }
  std::string bin = selfDir();
  pid_t host = start({bin + "/vorn-host", "serve", base, "-socket", top + "/vorn.sock", "-scratch", scratch,
                      "-control", top + "/control.sock", "-delay", std::to_string(delay), "-watch=false"});
  for (int i = 0; i < 200 && !std::filesystem::exists(top + "/vorn.sock"); i++) ::usleep(20000);
  pid_t helper = start({bin + "/vorn-helper", "mount", mp, "-socket", top + "/vorn.sock", "-scratch", scratch});
  for (int i = 0; i < 500 && !mounted(mp); i++) ::usleep(10000);
  if (!mounted(mp)) {
    fprintf(stderr, "mount_bench: the helper did not mount\n");
    return 1;
  }

  size_t entries = 0;
  double cold = timed([&] { entries = walk(mp); });
  report("cold walk", cold * 1e3, "ms");
  report("cold walk per entry", cold * 1e6 / entries, "us");
  report("host requests, mount and cold walk", double(hostRequests(bin, top + "/control.sock")), "");
  double warm = timed([&] { walk(mp); });
  report("warm walk per entry", warm * 1e6 / entries, "us");

  size_t bytes = 0;
  double reads = timed([&] {
    std::vector<char> buf(1 << 20);
    for (int d = 0; d < std::min(dirs, 20); d++) {
      std::string dir = mp + "/d" + std::to_string(d / 20) + "/e" + std::to_string(d);
      for (int f = 0; f < files; f++) {
        int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_RDONLY);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += n;
        ::close(fd);
      }
    }
  });
  report("open+read+close per file", reads * 1e6 / (std::min(dirs, 20) * files), "us");
  report("read throughput", bytes / reads / (1 << 20), "MiB/s");

  int creates = 2000;
  std::string newDir = mp + "/new";
  ::mkdir(newDir.c_str(), 0755);
  double create = timed([&] {
    for (int i = 0; i < creates; i++) {
      int fd = ::open((newDir + "/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) continue;
      if (::write(fd, "hello\n", 6) != 6) perror("write");
      ::close(fd);
    }
  });
  report("create+write+close per file", create * 1e6 / creates, "us");
  double list = timed([&] {
    DIR* d = ::opendir(newDir.c_str());
    while (d && ::readdir(d)) {
    }
    if (d) ::closedir(d);
  });
  report("readdir of 2000 new files", list * 1e3, "ms");

  // What one request costs: the floor under every workload that cannot avoid it. A missing
  // attribute of a file made here is answered from the helper's memory; a name missing from a
  // listed directory goes on to Vorn; the same calls on the base tree itself are the plain cost.
  auto perCall = [](const std::function<void(int)>& call) {
    const int n = 2000;
    return timed([&] {
             for (int i = 0; i < n; i++) call(i);
           }) *
           1e6 / n;
  };
  std::string made = newDir + "/n0", plainFile = base + "/d0/e0/f0";
  auto missingAttr = [](const std::string& p) {
    return [p](int) {
      char b[8];
      (void)::getxattr(p.c_str(), "user.none", b, sizeof b);
    };
  };
  report("request from memory", perCall(missingAttr(made)), "us");
  report("same call, plain", perCall(missingAttr(plainFile)), "us");
  auto missingName = [](const std::string& dir) {
    return [dir](int i) {
      struct stat st;
      (void)::lstat((dir + "/none" + std::to_string(i)).c_str(), &st);
    };
  };
  report("lookup that asks Vorn", perCall(missingName(mp + "/d0/e0")), "us");
  report("same lookup, plain", perCall(missingName(base + "/d0/e0")), "us");

  stopMount(helper, mp, host);

  // A slow host: what waits for it, and what must not.
  std::string slowMp = top + "/slow", slowSock = top + "/slow.sock";
  host = start({bin + "/vorn-host", "serve", base, "-socket", slowSock, "-scratch", scratch, "-control",
                top + "/slow-control.sock", "-delay", std::to_string(slow), "-watch=false"});
  for (int i = 0; i < 200 && !std::filesystem::exists(slowSock); i++) ::usleep(20000);
  helper = start({bin + "/vorn-helper", "mount", slowMp, "-socket", slowSock, "-scratch", scratch});
  for (int i = 0; i < 500 && !mounted(slowMp); i++) ::usleep(10000);
  if (mounted(slowMp)) {
    auto file = [&](int d, int f) {
      return slowMp + "/d" + std::to_string(d / 20) + "/e" + std::to_string(d) + "/f" + std::to_string(f);
    };
    auto openRead = [](const std::string& p) {
      int fd = ::open(p.c_str(), O_RDONLY);
      char b[4096];
      if (fd >= 0) {
        while (::read(fd, b, sizeof b) > 0) {
        }
        ::close(fd);
      }
    };
    int n = std::min(files, 10);
    for (int f = 0; f < n; f++) {   // names and attributes known: only the opens ask
      struct stat st;
      for (int d = 0; d < 3; d++) ::stat(file(d, f).c_str(), &st);
    }
    double serial = timed([&] {
      for (int f = 0; f < n; f++) openRead(file(0, f));
    });
    report("first opens, one by one", serial * 1e3, "ms");
    double parallel = timed([&] {
      std::vector<std::thread> ts;
      for (int f = 0; f < n; f++) ts.emplace_back([&, f] { openRead(file(1, f)); });
      for (auto& t : ts) t.join();
    });
    report("first opens, in parallel", parallel * 1e3, "ms");
    // A known name's attributes come from the caches while the open waits for the host.
    std::thread waiting([&] { openRead(file(2, 0)); });
    ::usleep(slow / 4);
    double stat = timed([&] {
      struct stat st;
      ::stat(file(0, 0).c_str(), &st);
    });
    waiting.join();
    report("cached stat during an open", stat * 1e3, "ms");
    // Lookups the host must answer run side by side, in one directory as in several.
    auto lookups = [&](bool oneDir) {
      return timed([&] {
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; i++)
          ts.emplace_back([&, i] {
            int d = oneDir ? 5 : 6 + i;
            struct stat st;
            ::stat((slowMp + "/d0/e" + std::to_string(d) + "/new" + std::to_string(i)).c_str(), &st);
          });
        for (auto& t : ts) t.join();
      });
    };
    report("4 lookups, one directory", lookups(true) * 1e3, "ms");
    report("4 lookups, 4 directories", lookups(false) * 1e3, "ms");
    stop(helper);
    if (mounted(slowMp)) ::umount2(slowMp.c_str(), MNT_DETACH);
  }
  stop(host);
  std::filesystem::remove_all(top);
  return 0;
}
