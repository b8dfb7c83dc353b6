// Measures Vorn's questions against a mounted generated tree: a cold "walk" of the whole base
// tree, then "edits" and "table" over an overlay holding many changes. Each figure comes with
// the requests to the host it caused. Prints one "name value unit" line per figure. Run as root
// (it mounts in a private namespace):
//   build/answers_bench [-top N] [-sub N] [-files N] [-changes N] [-delay MICROSECONDS]
// The base tree has top directories of sub directories of files each (defaults 50, 50, 19:
// about 50,000 entries).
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
#include <map>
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

// Requests the helper sent the host since the last call, by operation (answers not included),
// and the milliseconds it spent computing answers to kind.
std::map<std::string, int64_t> requestsSince(const std::string& ctl, const std::string& kind, int64_t& ms) {
  json s = vorn::object(ask(ctl, {{"q", "stats"}, {"reset", true}}), "stats");
  std::map<std::string, int64_t> out;
  for (auto& [name, v] : s.items())
    if (name.starts_with("m.") && !name.starts_with("m.bytes") && name != "m.answer" && v.is_number())
      out[name.substr(2)] = v.get<int64_t>();
  ms = s.value("ms.q." + kind, int64_t(0));
  return out;
}

int64_t total(const std::map<std::string, int64_t>& m) {
  int64_t n = 0;
  for (auto& [k, v] : m) n += v;
  return n;
}

// Times one question; its figures are printed under label.
json measured(const std::string& ctl, const char* label, const json& q) {
  int64_t computing = 0;
  std::string kind = vorn::str(q, "q");
  requestsSince(ctl, kind, computing);
  auto t0 = clk::now();
  json r = ask(ctl, q);
  double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
  auto reqs = requestsSince(ctl, kind, computing);
  std::string name = std::string(label);
  report((name + " time").c_str(), ms, "ms");
  report((name + " time in the helper").c_str(), static_cast<double>(computing), "ms");
  report((name + " host requests").c_str(), static_cast<double>(total(reqs)), "");
  for (auto& [op, n] : reqs) report(("  " + name + " \"" + op + "\"").c_str(), static_cast<double>(n), "");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int top = 50, sub = 50, files = 19, changes = 10000, delay = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    int v = atoi(argv[i + 1]);
    if (f == "-top") top = v;
    else if (f == "-sub") sub = v;
    else if (f == "-files") files = v;
    else if (f == "-changes") changes = v;
    else if (f == "-delay") delay = v;
  }
  if (!vorn::bench::privateMounts("answers_bench")) return 1;
  char tmpl[] = "/tmp/vorn-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string base = dir + "/base", scratch = dir + "/scratch", mp = dir + "/mnt", ctl = dir + "/control.sock";
  std::filesystem::create_directories(scratch);
  std::vector<std::string> leaves;   // relative paths of the files, for the changes
  for (int t = 0; t < top; t++) {
    for (int s = 0; s < sub; s++) {
      std::string d = "t" + std::to_string(t) + "/s" + std::to_string(s);
      std::filesystem::create_directories(base + "/" + d);
      for (int f = 0; f < files; f++) {
        std::string p = d + "/f" + std::to_string(f);
        std::ofstream(base + "/" + p) << p;
        leaves.push_back(p);
      }
    }
  }
  int dirs = top + top * sub;
  std::string bin = selfDir();
  pid_t host = start({bin + "/vorn-host", "serve", base, "-socket", dir + "/vorn.sock", "-scratch", scratch,
                      "-control", ctl, "-delay", std::to_string(delay), "-watch=false"});
  for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/vorn.sock"); i++) ::usleep(20000);
  pid_t helper = start({bin + "/vorn-helper", "mount", mp, "-socket", dir + "/vorn.sock", "-scratch", scratch});
  for (int i = 0; i < 500 && !mounted(mp); i++) ::usleep(10000);
  if (!mounted(mp)) {
    fprintf(stderr, "answers_bench: the helper did not mount\n");
    return 1;
  }
  report("base directories", dirs, "");
  report("base entries", dirs + static_cast<double>(leaves.size()), "");

  json w = measured(ctl, "cold walk", {{"q", "walk"}, {"p", "/"}, {"files", true}, {"frames", true}});
  report("cold walk paths", static_cast<double>(vorn::list(w, "paths").size()), "");
  report("cold walk \"lists\" expected about", dirs / 512.0 + 3, "");
  measured(ctl, "warm walk", {{"q", "walk"}, {"p", "/"}, {"files", true}, {"frames", true}});

  // The changes: new files in new directories, edited, renamed, removed and re-moded base files,
  // in equal parts.
  auto t0 = clk::now();
  int made = 0;
  for (int i = 0; i < changes; i++) {
    const std::string& leaf = leaves[(static_cast<size_t>(i) * 7919) % leaves.size()];
    std::string p = mp + "/" + leaf;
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
    made++;
  }
  report("changes made", made, "");
  report("changes made per second", made / std::chrono::duration<double>(clk::now() - t0).count(), "/s");
  json e = measured(ctl, "edits", {{"q", "edits"}});
  report("edits records", static_cast<double>(vorn::list(e, "edits").size() + vorn::list(e, "moves").size()), "");
  json tb = measured(ctl, "table", {{"q", "table"}});
  report("table rows", static_cast<double>(vorn::list(tb, "moved").size() + vorn::list(tb, "removed").size() +
                                           vorn::list(tb, "made").size() + vorn::list(tb, "edited").size()),
         "");
  measured(ctl, "walk with changes", {{"q", "walk"}, {"p", "/"}, {"files", true}, {"frames", true}});
  measured(ctl, "reset", {{"q", "reset"}});

  stopMount(helper, mp, host);
  std::filesystem::remove_all(dir);
  return 0;
}
