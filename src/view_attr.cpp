// Attributes of base paths: from the listing cache when it can, in batches or whole listings
// when a directory is being walked, and one "stat" only as the last resort.
#include "view_in.h"

#include <algorithm>

#include "rpc.h"
#include "stats.h"

namespace vorn {

namespace {

constexpr size_t maxScanDirs = 10000;
constexpr auto scanWindow = std::chrono::seconds(1);
// Uncached lookups in one window that make a scan: a few, and in a big directory about one for
// every 50 of its entries, so that a handful of lookups does not list thousands of names.
constexpr size_t scanLookups = 3;
constexpr uint64_t scanBytesPerLookup = 2048;
constexpr size_t maxScanLookups = 64;
constexpr uint64_t anySeq = UINT64_MAX;   // stores whatever invalidations happened
// A directory no bigger than this holds a few hundred entries at most on the usual file systems:
// listing it costs about what a "stat" does, and answers the names looked up after the first.
constexpr uint64_t smallDirBytes = 16384;

struct scanTable {
  std::mutex mu;
  strTable<std::vector<timePoint>> times;   // under mu
};
scanTable& scanTimes = *new scanTable;

int found(const attr& a, struct stat& st, uint32_t& type, std::string& key) {
  fill(a, st);
  type = kindMode(a);
  key = a.key;
  return 0;
}

// dir's own size as cached; 0 where it is not known.
uint64_t dirSize(const std::string& dir) {
  attr a;
  return dir != "/" && listedAttrs(dir, a) && a.has && a.kind == 1 ? a.size : 0;
}

size_t scanNeed(uint64_t size) { return std::clamp<size_t>(size / scanBytesPerLookup, scanLookups, maxScanLookups); }

}  // namespace

bool scanning(const std::string& dir, size_t need) {
  strTable<std::vector<timePoint>> old;   // freed after unlocking
  std::lock_guard lk(scanTimes.mu);
  timePoint now = viewNow();
  auto it = scanTimes.times.find(dir);
  if (it == scanTimes.times.end()) {
    scanTimes.times.emplace(dir, std::vector<timePoint>{now});
    if (scanTimes.times.size() > maxScanDirs) old.swap(scanTimes.times);
    return false;
  }
  std::vector<timePoint>& v = it->second;
  std::erase_if(v, [&](timePoint t) { return now - t >= scanWindow; });
  v.push_back(now);
  if (v.size() >= need) {
    scanTimes.times.erase(it);
    return true;
  }
  return false;
}

void rememberAttrs(const std::string& dir, std::vector<std::pair<std::string, attr>>& got, uint64_t seq) {
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  dirListing* l = freshLocked(dir, now);
  if (!l) return;
  for (auto& [path, a] : got) {
    std::string_view d, name;
    if (!splitPath(path, d, name)) continue;
    if (!l->bare(name)) continue;
    // An answer read before an invalidation of the path may be stale.
    if (seq != anySeq && overtakenLocked(path, seq)) continue;
    l->fetched.insert_or_assign(std::string(name), std::move(a));
  }
}

void rememberAttr(const std::string& path, const attr& a) {
  std::vector<std::pair<std::string, attr>> got{{path, a}};
  rememberAttrs(dirOf(path), got, anySeq);
}

void countStatReason(const std::string& path) {
  std::string_view dir, name;
  if (!splitPath(path, dir, name)) dir = name = path;
  const char* reason;
  {
    timePoint now = viewNow();
    std::lock_guard lk(cache.listMu);
    auto it = cache.listings.find(dir);
    if (it == cache.listings.end()) reason = "stat.unlisted";
    else if (!isFresh(it->second, now)) reason = "stat.stale";
    else if (it->second.bare(name)) reason = "stat.bare";
    else reason = isSidecar(name) ? "stat.sidecar" : "stat.missing";
  }
  count(reason);
  example(reason, path);
}

bool statBare(const std::string& dir) {
  std::vector<std::string> paths;
  uint64_t seq = 0;
  {
    timePoint now = viewNow();
    std::lock_guard lk(cache.listMu);
    dirListing* l = freshLocked(dir, now);
    if (!l || l->asked) return false;
    l->asked = true;
    const listing& list = *l->list;
    for (size_t i = 0; i < list.size() && paths.size() < listsChunk; i++) {
      std::string_view name = list.name(i);
      if (!list.has(i) && l->find(name) == i && !l->fetched.contains(name)) paths.emplace_back(name);
    }
  }
  if (paths.empty()) return false;
  for (std::string& p : paths) p = joinPath(dir, p);
  count("stat.bare-batch");
  json m = json::object();
  m["ps"] = paths;
  msg r;
  auto stale = [&](uint64_t s) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return overtaken(p, s); });
  };
  if (call("stats", std::move(m), r, seq, listedSeq, stale) != 0) return false;
  std::vector<std::pair<std::string, attr>> got;
  auto rs = r.j.find("rs");
  if (rs != r.j.end() && rs->is_array()) {
    size_t n = std::min(rs->size(), paths.size());
    got.reserve(n);
    for (size_t j = 0; j < n; j++) {
      const json& e = (*rs)[j];
      if (!e.is_object()) continue;
      if (auto err = e.find("err"); err != e.end() && !err->is_null()) continue;
      got.emplace_back(std::move(paths[j]), attrOf(e));
    }
  }
  rememberAttrs(dir, got, seq);
  return true;
}

int baseAttr(const std::string& path, struct stat& st, uint32_t& type, std::string& key) {
  attr a;
  if (listedAttrs(path, a)) return found(a, st, type, key);
  if (path != "/") {
    std::string dir = dirOf(path);
    bool bare = listedBare(path);
    uint64_t size = bare ? 0 : dirSize(dir);
    bool small = size > 0 && size <= smallDirBytes;
    if (!bare && (small || scanning(dir, scanNeed(size))) && !listedFresh(dir)) {
      dirEntries listed;
      (void)baseList(dir, listed);
      if (listedAttrs(path, a)) return found(a, st, type, key);
      bare = listedBare(path);   // the new listing may name it without attributes
    }
    if (bare && statBare(dir) && listedAttrs(path, a)) return found(a, st, type, key);
  }
  type = 0;
  key.clear();
  if (statSaysAbsent(path)) return ENOENT;
  if (listsComplete() && listedAbsent(path)) {
    count("stat.spared");
    return ENOENT;
  }
  countStatReason(path);
  uint64_t seq = 0;
  json m = json::object();
  m["p"] = path;
  msg r;
  if (int err = call("stat", std::move(m), r, seq, listedSeq, [&](uint64_t s) { return overtaken(path, s); })) {
    if (err == ENOENT) rememberStat(path, nullptr, seq);
    return err;
  }
  a = attrOf(r.j);
  rememberStat(path, &a, seq);
  std::vector<std::pair<std::string, attr>> got{{path, a}};
  rememberAttrs(dirOf(path), got, seq);
  return found(a, st, type, key);
}

void baseSeal(const std::string& path, bool& sealed, bool& fixed) {
  sealed = fixed = false;
  if (path.empty() || path == "/") return;
  attr a;
  if (!listedAttrs(path, a)) {
    if (statSaysAbsent(path) || (listsComplete() && listedAbsent(path))) return;
    uint64_t seq = 0;
    json m = json::object();
    m["p"] = path;
    msg r;
    if (int err = call("stat", std::move(m), r, seq, listedSeq, [&](uint64_t s) { return overtaken(path, s); })) {
      if (err == ENOENT) rememberStat(path, nullptr, seq);
      return;
    }
    a = attrOf(r.j);
    rememberStat(path, &a, seq);
  }
  sealed = a.sealed;
  fixed = a.sealed || a.fixed;
}

bool baseSealed(const std::string& path) {
  bool sealed, fixed;
  baseSeal(path, sealed, fixed);
  return sealed;
}

}  // namespace vorn
