// Read-ahead of subdirectory listings, and the hidden companion files Vorn keeps beside files.
#include "view_in.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace vorn {

namespace {

constexpr std::string_view sidecarSuffixes[] = {".txt", ".summary.md", ".pdf"};

// The suffix a sidecar name ends with, or empty for any other name.
std::string_view sidecarSuffix(std::string_view name) {
  if (name.size() <= 2 || name[0] != '.') return {};
  for (std::string_view s : sidecarSuffixes)
    if (name.size() >= s.size() + 2 && name.ends_with(s)) return s;
  return {};
}

constexpr size_t queueRoom = 256;        // lists waiting; more are dropped
constexpr int64_t aheadBudget = 16384;   // directories fetched per list

struct aheadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::string>> lists;   // under mu
  int busy = 0;                                  // workers on a list; under mu
  std::once_flag started;
};
aheadQueue& readAheadQueue = *new aheadQueue;

bool visible(const dirEntry& e) { return e.type == 0040000 && (e.name.empty() || e.name[0] != '.'); }

void readAheadWorker() {
  for (;;) {
    std::vector<std::string> level;
    {
      std::unique_lock lk(readAheadQueue.mu);
      readAheadQueue.cv.wait(lk, [] { return !readAheadQueue.lists.empty(); });
      level = std::move(readAheadQueue.lists.front());
      readAheadQueue.lists.pop_front();
      readAheadQueue.busy++;
    }
    // Breadth first; cached directories are walked through without costing budget.
    int64_t budget = aheadBudget;
    while (!level.empty() && budget > 0) {
      std::vector<std::string> want = unlisted(level);
      if (static_cast<int64_t>(want.size()) > budget) want.resize(static_cast<size_t>(budget));
      baseListMany(want);
      std::vector<std::string> next;
      for (const std::string& d : level) {
        auto ents = listedEntries(d);
        if (!ents) continue;
        for (const dirEntry& e : *ents)
          if (visible(e)) next.push_back(joinPath(d, e.name));
      }
      budget -= static_cast<int64_t>(want.size());
      level.swap(next);
    }
    std::lock_guard lk(readAheadQueue.mu);
    readAheadQueue.busy--;
  }
}

}  // namespace

bool sidecarOf(std::string_view name, std::string& base, std::string& suffix) {
  std::string_view s = sidecarSuffix(name);
  if (s.empty()) return false;
  base.assign(name.substr(1, name.size() - 1 - s.size()));
  suffix.assign(s);
  return true;
}

bool isSidecar(std::string_view name) { return !sidecarSuffix(name).empty(); }

std::map<std::string, std::vector<std::string>> sidecarIndex(const std::string& dir) {
  // At most two listings; the cache is looked at after each, so a listing that an invalidation
  // kept out of the cache is tried once more.
  for (int attempt = 0; attempt < 3; attempt++) {
    std::shared_ptr<const sidecarTable> index;
    {
      timePoint now = viewNow();
      std::lock_guard lk(cache.listMu);
      if (dirListing* l = freshLocked(dir, now)) {
        if (!l->sidecars) {
          auto t = std::make_shared<sidecarTable>();
          for (const dirEntry& e : *l->entries) {
            std::string_view s = sidecarSuffix(e.name);
            if (!s.empty())
              (*t)[e.name.substr(1, e.name.size() - 1 - s.size())].emplace_back(s);
          }
          l->sidecars = std::move(t);
        }
        index = l->sidecars;
      }
    }
    if (index) return *index;
    dirEntries listed;
    if (attempt == 2 || baseList(dir, listed) != 0) break;
  }
  return {};
}

size_t readAheadWaiting() {
  std::lock_guard lk(readAheadQueue.mu);
  return readAheadQueue.lists.size();
}

bool readAheadIdle() {
  std::lock_guard lk(readAheadQueue.mu);
  return readAheadQueue.lists.empty() && readAheadQueue.busy == 0;
}

void readAhead(const std::string& dir, const dirEntries& entries) {
  std::vector<std::string> subdirs;
  for (const dirEntry& e : entries)
    if (visible(e)) subdirs.push_back(joinPath(dir, e.name));
  if (subdirs.empty()) return;
  std::vector<std::string> todo = unlisted(subdirs);
  if (todo.empty()) return;
  std::call_once(readAheadQueue.started, [] {
    for (int i = 0; i < 2; i++) std::thread(readAheadWorker).detach();
  });
  {
    std::lock_guard lk(readAheadQueue.mu);
    if (readAheadQueue.lists.size() >= queueRoom) return;   // fetched on demand instead
    readAheadQueue.lists.push_back(std::move(todo));
  }
  readAheadQueue.cv.notify_one();
}

}  // namespace vorn
