// vorn-host gc: the scratch share cleared of files that back nothing. The guest writes the share
// too, so it is reached only through the confined opens, and nothing found there is followed,
// opened or trusted beyond its name and its own status.
#include "host_commit_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "rpc.h"

namespace vorn {

std::mutex commitMu;

namespace {

// Clones handed out that no answer has named yet: the helper may not have recorded them, so
// they are kept until an answer names them or they are old enough to be strays.
struct {
  std::mutex mu;
  std::unordered_map<std::string, double> fresh;   // under mu: file name -> when handed out
} clones;

constexpr double strayClone = 600;
constexpr size_t maxSwept = 1000000;   // names looked at per directory and sweep

bool newFileName(std::string_view n) {
  if (n.size() != 36) return false;
  for (size_t i = 0; i < n.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? n[i] != '-' : !std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  }
  return true;
}

int64_t nsOf(const struct statx_timestamp& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// A mark of the share's own clock: a file made afresh under a name nobody can have put there.
int markTime(int64_t& at) {
  static std::atomic<uint64_t> seq{0};
  static const uint64_t salt = std::random_device{}();
  for (int tries = 0;; tries++) {
    char name[80];
    snprintf(name, sizeof name, ".vorn-gc-mark-%d-%llx-%llu", static_cast<int>(::getpid()),
             static_cast<unsigned long long>(salt), static_cast<unsigned long long>(++seq));
    ufd m;
    int err = scratchOpen(name, O_WRONLY | O_CREAT | O_EXCL, m);
    if (err == EEXIST && tries < 8) continue;
    if (err) return err;
    struct statx mx{};
    if (::statx(m.get(), "", AT_EMPTY_PATH, STATX_CTIME, &mx) < 0) err = errno;
    ufd dir;
    std::string n;
    if (scratchParent(name, dir, n) == 0) ::unlinkat(dir.get(), n.c_str(), 0);
    at = nsOf(mx.stx_ctime);
    return err;
  }
}

struct sweepCount {
  uint64_t files = 0, bytes = 0, kept = 0;
};

// One directory of the share (rel "" for its top); only regular files are ever removed.
void sweep(const std::string& rel, bool top, int64_t asked, const std::unordered_set<std::string>& used,
           const std::unordered_set<std::string>& fresh, sweepCount& c) {
  ufd d;
  if (top) {
    ufd root;
    std::string name;
    if (scratchParent("x", root, name)) return;
    d.reset(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else if (scratchOpen(rel, O_RDONLY | O_DIRECTORY, d)) {
    return;   // not there, or not a directory
  }
  if (d.get() < 0) return;
  int fd = ::fcntl(d.get(), F_DUPFD_CLOEXEC, 0);
  DIR* h = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!h) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::string> names;
  size_t seen = 0;
  while (dirent* x = ::readdir(h)) {
    if (++seen > maxSwept) break;   // the rest waits for the next gc
    std::string n = x->d_name;
    if (top ? newFileName(n) : n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(h);
  for (const std::string& n : names) {
    struct statx sx;
    if (statAt(d.get(), n, sx) || !S_ISREG(sx.stx_mode)) continue;
    if (used.contains(n) || fresh.contains(n) || nsOf(sx.stx_mtime) >= asked || nsOf(sx.stx_ctime) >= asked) {
      c.kept++;
      continue;
    }
    if (::unlinkat(d.get(), n.c_str(), 0) == 0) {
      c.files++;
      c.bytes += sx.stx_blocks * 512;
    }
  }
}

std::string sizeText(uint64_t b) {
  char buf[32];
  if (b >= (1u << 20)) snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
  else snprintf(buf, sizeof buf, "%.1f kB", b / 1024.0);
  return buf;
}

}  // namespace

std::string lastName(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

json askHelper(const json& q, double timeout) {
  json r = askNewest(q, timeout);
  if (!str(r, "err").empty()) return r;
  auto it = r.find("r");
  json a = it == r.end() ? json(nullptr) : *it;
  if (!a.is_object()) return {{"err", "the helper's answer is not an object"}};
  return a;
}

// Names are unique across the share, so a file is known by its name whatever path the helper
// sees the share under.
std::unordered_set<std::string> namedIn(const json& t, const json& e) {
  std::unordered_set<std::string> used;
  for (const json& x : list(t, "made"))
    if (x.is_array() && x.size() >= 3 && x[2].is_string()) used.insert(lastName(x[2].get<std::string>()));
  for (const json& x : list(t, "edited"))
    if (x.is_array() && x.size() >= 2 && x[1].is_string()) used.insert(lastName(x[1].get<std::string>()));
  for (const json& r : list(e, "edits"))
    if (!str(r, "copy").empty()) used.insert(lastName(str(r, "copy")));
  double at = now();
  std::lock_guard lk(clones.mu);
  std::erase_if(clones.fresh, [&](auto& c) { return used.contains(c.first) || at - c.second > strayClone; });
  return used;
}

// The helper's new files and the host's clones, changed last before the question was asked and
// named in no answer. Times come from the share's own clock (a mark made just before asking),
// so a file made while the helper answers is never older than the question.
json collect(double timeout) {
  int64_t asked = 0;
  if (int err = markTime(asked)) return {{"err", "a mark in the scratch share: " + std::string(strerror(err))}};
  json t = askHelper({{"q", "table"}}, timeout);
  if (!str(t, "err").empty()) return {{"err", "table: " + str(t, "err")}};
  json e = askHelper({{"q", "edits"}}, timeout);
  if (!str(e, "err").empty()) return {{"err", "edits: " + str(e, "err")}};
  std::unordered_set<std::string> used = namedIn(t, e), fresh;
  {
    std::lock_guard lk(clones.mu);
    for (auto& [name, when] : clones.fresh) fresh.insert(name);
  }
  sweepCount c;
  sweep("", true, asked, used, fresh, c);
  sweep("clones", false, asked, used, fresh, c);
  return {{"files", c.files}, {"bytes", c.bytes}, {"kept", c.kept}};
}

void noteClone(const std::string& path) {
  std::lock_guard lk(clones.mu);
  clones.fresh[lastName(path)] = now();
}

void startReclaim() {
  using clock = std::chrono::steady_clock;
  std::thread([] {
    constexpr std::chrono::seconds every(600), lowEvery(1);
    auto last = clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      auto now = clock::now();
      struct statvfs v;
      bool low = ::statvfs(hostCfg.scratch.c_str(), &v) == 0 && v.f_bavail * 4 < v.f_blocks;
      if (!(now - last >= every || (low && now - last >= lowEvery)) || helperCount() == 0) continue;
      std::unique_lock lk(commitMu, std::try_to_lock);
      if (!lk) continue;   // a commit or gc runs: it does the same
      (void)collect(30);
      last = clock::now();
    }
  }).detach();
}

json controlGc(const json& req) {
  std::lock_guard lk(commitMu);
  return collect(num(req, "timeout"));
}

void printScratch(const json& c) {
  printf("scratch: removed %llu files (%s), kept %llu\n", static_cast<unsigned long long>(num(c, "files")),
         sizeText(static_cast<uint64_t>(num(c, "bytes"))).c_str(), static_cast<unsigned long long>(num(c, "kept")));
}

int gcMain(int argc, char** argv, const char* usage) {
  std::string control = "/run/vorn-host.sock";
  int64_t timeout = 60;
  if (int code = clientFlags("gc", argc, argv, usage, control, timeout); code >= 0) return code;
  json r;
  if (int code = controlCall(control, {{"op", "gc"}, {"timeout", timeout}}, r)) return code;
  printScratch(r);
  return 0;
}

}  // namespace vorn
