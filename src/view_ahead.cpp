// Read-ahead of subdirectory listings, and the hidden companion files Vorn keeps beside files.
#include "view_in.h"

#include "rpc.h"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <thread>
#include <unordered_set>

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
constexpr size_t aheadCompany = 128;     // directories read ahead with one fetched on demand
// A batch is answered whole, and whoever needs one directory of it waits for all of it: batches
// stop at about this much directory data past each directory's first block (by the sizes their
// parents' listings gave), so a tree of large directories is not listed hundreds at a time.
constexpr uint64_t batchBytes = 256 << 10;
constexpr uint64_t companyBytes = 64 << 10;   // with one fetched on demand, which waits for them
constexpr uint64_t dirBlock = 4096;

// Every list queued is one breadth-first walk with its own budget, but the walks share one
// frontier: directories wait in it in arrival order, each named once, and a worker takes them
// a full batch at a time whichever walks they belong to. A tree walk that lists directory after
// directory then asks Vorn in a few full batches instead of one small batch per readdir. A
// batch that is not full goes out only while no other is out: the answer to that one is what
// fills the frontier.
struct aheadList {
  int64_t budget = aheadBudget;   // under mu of the queue
  size_t waiting = 0;             // its directories in the frontier; under mu
};
struct aheadItem {
  std::string dir;
  std::shared_ptr<aheadList> list;
  uint64_t bytes = 0;   // what listing it is expected to cost, past a directory's first block
};

struct aheadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<aheadItem> frontier;               // under mu
  uint64_t frontierBytes = 0;                   // under mu: their bytes
  std::unordered_set<std::string> queued;       // under mu: the directories in frontier
  // Under mu: directories a worker took off the frontier and has not yet listed. A walker that
  // reaches one waits for that batch instead of asking for it alone.
  std::unordered_set<std::string> taken;
  size_t lists = 0;                             // lists with directories waiting; under mu
  int busy = 0;                                 // workers on a batch; under mu
  int fetching = 0;                             // batches out to Vorn; under mu
  std::once_flag started;
};
aheadQueue& readAheadQueue = *new aheadQueue;

// Caller holds mu. Queues the directories for the list, at the front for a directory just read
// (a walker goes there next), at the back for a walk's next level; false when none was new.
bool pushLocked(aheadQueue& q, std::vector<aheadItem>& dirs, const std::shared_ptr<aheadList>& l, bool front) {
  if (l->budget <= 0) return false;
  std::vector<aheadItem> added;
  for (aheadItem& d : dirs) {
    if (!q.queued.insert(d.dir).second) continue;
    if (l->waiting++ == 0) q.lists++;
    d.list = l;
    q.frontierBytes += d.bytes;
    added.push_back(std::move(d));
  }
  auto at = front ? q.frontier.begin() : q.frontier.end();
  q.frontier.insert(at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return !added.empty();
}

// Caller holds mu. Takes up to n directories off the front of the frontier, and no more once
// their bytes have used up bytes (the first is always taken), each charged to its list's budget
// as it is taken, so that two workers never spend the same budget on later directories while
// earlier ones wait to be charged; a list out of budget loses the rest. bytes is lowered by what
// is taken.
std::vector<aheadItem> popLocked(aheadQueue& q, size_t n, uint64_t& bytes) {
  std::vector<aheadItem> out;
  while (out.size() < n && !q.frontier.empty() && (bytes > 0 || out.empty())) {
    aheadItem it = std::move(q.frontier.front());
    q.frontier.pop_front();
    q.frontierBytes -= it.bytes;
    q.queued.erase(it.dir);
    if (--it.list->waiting == 0) q.lists--;
    if (it.list->budget > 0) {
      it.list->budget--;
      bytes -= std::min(bytes, it.bytes);
      out.push_back(std::move(it));
    }
  }
  return out;
}

// Caller holds mu. Whether the frontier holds a whole batch.
bool fullBatchLocked(const aheadQueue& q) {
  return q.frontier.size() >= listsChunk || q.frontierBytes >= batchBytes;
}

// What listing a directory of this size costs past its first block: nothing for most.
uint64_t bytesOf(uint64_t size) { return size > dirBlock ? size - dirBlock : 0; }

bool visible(std::string_view name, bool dir) { return dir && (name.empty() || name[0] != '.'); }

// The visible subdirectories of a directory with a fresh listing, queued for the same list.
void expand(aheadQueue& q, const std::string& dir, const std::shared_ptr<const listing>& list,
            const std::shared_ptr<aheadList>& l) {
  std::vector<aheadItem> next;
  for (size_t i = 0; i < list->size(); i++)
    if (visible(list->name(i), list->kind(i) == 1))
      next.push_back({joinPath(dir, list->name(i)), nullptr, bytesOf(list->has(i) ? list->attrAt(i).size : 0)});
  if (next.empty()) return;
  {
    std::lock_guard lk(q.mu);
    if (!pushLocked(q, next, l, false)) return;
  }
  q.cv.notify_one();
}

// Takes up to n directories waiting to be read ahead, charged to their lists; with them, the
// lists their subdirectories are queued for once they are listed.
std::vector<aheadItem> takeAhead(size_t n, uint64_t bytes) {
  aheadQueue& q = readAheadQueue;
  std::lock_guard lk(q.mu);
  return popLocked(q, n, bytes);
}

void readAheadWorker() {
  aheadQueue& q = readAheadQueue;
  for (;;) {
    {
      std::unique_lock lk(q.mu);
      q.cv.wait(lk, [&] { return q.fetching ? fullBatchLocked(q) : !q.frontier.empty(); });
      q.busy++;
    }
    // One batch: directories already listed are walked through and their charge given back.
    std::vector<aheadItem> batch;
    uint64_t room = batchBytes;
    for (;;) {
      std::vector<aheadItem> got;
      {
        std::lock_guard lk(q.mu);
        if (!batch.empty() && room == 0) break;
        got = popLocked(q, listsChunk - batch.size(), room);
        for (const aheadItem& it : got) q.taken.insert(it.dir);
      }
      if (got.empty()) break;
      std::vector<std::pair<aheadItem, std::shared_ptr<const listing>>> listed;
      for (aheadItem& it : got) {
        if (auto ents = listedEntries(it.dir)) listed.emplace_back(std::move(it), std::move(ents));
        else batch.push_back(std::move(it));
      }
      if (!listed.empty()) {
        {
          std::lock_guard lk(q.mu);
          for (const auto& [it, ents] : listed) {
            it.list->budget++;
            q.taken.erase(it.dir);
            room = std::min(batchBytes, room + it.bytes);   // not fetched after all
          }
        }
        for (const auto& [it, ents] : listed) expand(q, it.dir, ents, it.list);
        q.cv.notify_all();
      }
      if (batch.size() >= listsChunk) break;
    }
    if (!batch.empty()) {
      std::vector<std::string> dirs;
      dirs.reserve(batch.size());
      for (const aheadItem& it : batch) dirs.push_back(it.dir);
      {
        std::lock_guard lk(q.mu);
        q.fetching++;
      }
      baseListMany(dirs);
      {
        std::lock_guard lk(q.mu);
        q.fetching--;
        for (const std::string& d : dirs) q.taken.erase(d);
      }
      q.cv.notify_all();
      for (const aheadItem& it : batch)
        if (auto ents = listedEntries(it.dir)) expand(q, it.dir, ents, it.list);
    }
    {
      std::lock_guard lk(q.mu);
      q.busy--;
    }
    q.cv.notify_all();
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
          for (size_t i = 0; i < l->list->size(); i++) {
            std::string_view name = l->list->name(i);
            std::string_view s = sidecarSuffix(name);
            if (!s.empty()) (*t)[std::string(name.substr(1, name.size() - 1 - s.size()))].emplace_back(s);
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

bool fetchWithAhead(const std::string& dir) {
  std::vector<aheadItem> more = takeAhead(aheadCompany, companyBytes);
  if (more.empty()) return false;
  std::vector<std::string> dirs{dir};
  for (const aheadItem& it : more)
    if (it.dir != dir) dirs.push_back(it.dir);
  baseListMany(dirs);
  for (const aheadItem& it : more)
    if (auto ents = listedEntries(it.dir)) expand(readAheadQueue, it.dir, ents, it.list);
  return true;
}

void waitTaken(const std::string& dir) {
  aheadQueue& q = readAheadQueue;
  {
    std::lock_guard lk(q.mu);
    if (!q.taken.contains(dir)) return;
  }
  waitScope& ws = thisWait();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  waitOutside([&] {
    std::unique_lock lk(q.mu);
    while (q.taken.contains(dir))
      if (q.cv.wait_for(lk, std::chrono::milliseconds(5)) == std::cv_status::timeout &&
          (std::chrono::steady_clock::now() >= until || (ws.cancelled && ws.cancelled(ws.arg))))
        return;
  });
}

size_t readAheadWaiting() {
  std::lock_guard lk(readAheadQueue.mu);
  return readAheadQueue.lists;
}

bool readAheadIdle() {
  std::lock_guard lk(readAheadQueue.mu);
  return readAheadQueue.frontier.empty() && readAheadQueue.busy == 0;
}

void readAhead(const std::string& dir, const dirEntries& entries) {
  std::vector<std::string> subdirs;
  for (const dirEntry& e : entries)
    if (visible(e.name, e.type == 0040000)) subdirs.push_back(joinPath(dir, e.name));
  if (subdirs.empty()) return;
  std::vector<aheadItem> todo;
  for (std::string& d : unlisted(subdirs)) {
    attr a;
    uint64_t size = listedAttrs(d, a) && a.has ? a.size : 0;
    todo.push_back({std::move(d), nullptr, bytesOf(size)});
  }
  if (todo.empty()) return;
  aheadQueue& q = readAheadQueue;
  std::call_once(q.started, [] {
    for (int i = 0; i < 2; i++) std::thread(readAheadWorker).detach();
  });
  {
    std::lock_guard lk(q.mu);
    if (q.lists >= queueRoom) return;   // fetched on demand instead
    if (!pushLocked(q, todo, std::make_shared<aheadList>(), true)) return;
  }
  q.cv.notify_one();
}

}  // namespace vorn
