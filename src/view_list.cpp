// The listing cache: listings of base directories, kept for a while and dropped when Vorn says
// they changed, and the two ways of fetching them.
#include "view_in.h"

#include <algorithm>
#include <future>

#include "rpc.h"

namespace vorn {

// Keeps directory listings, single attribute answers and backing-file answers in one table set
// under listMu, and fetches listings one at a time or in batches. A fetch takes the sequence
// number from listedSeq, asks Vorn, and hands the result and that number to storeListing,
// rememberStat or rememberOpen, which refuse it if an invalidation came later. Invalidations raise
// the number and leave marks by path, so a late reply cannot bring back old data. Lookups check
// the cache first. baseListMany publishes what it is fetching, so that baseList can wait for that
// batch instead of asking twice.
listCache& cache = *new listCache;   // never destroyed: workers use it until _exit

namespace {

clockFn* viewClock = nullptr;   // set once, before any other view operation

// One entry per directory a baseListMany has claimed, from the claim until finish removes it.
// baseListMany takes this lock and listMu in turn, never one inside the other.
struct inflightTable {
  std::mutex inflightMu;
  strTable<std::shared_future<void>> fetching;   // under inflightMu
};
inflightTable& inflight = *new inflightTable;

constexpr auto inflightWait = std::chrono::seconds(10);

// 0 stands for "never invalidated". The first invalidation gets number 1, and no unsigned number
// is below 0, so an unmarked path overtakes nothing.
uint64_t seqOf(const strTable<uint64_t>& t, std::string_view path) {
  auto it = t.find(path);
  return it == t.end() ? 0 : it->second;
}

// Looks up by view first, so a string is built only for a path not marked before.
void setSeq(strTable<uint64_t>& t, std::string_view path, uint64_t s) {
  auto it = t.find(path);
  if (it != t.end()) it->second = s;
  else t.emplace(std::string(path), s);
}

// Caller holds listMu. Drops the listing of dir into out, to be freed after unlocking.
void dropLocked(std::string_view dir, std::vector<dirListing>& out) {
  auto it = cache.listings.find(dir);
  if (it == cache.listings.end()) return;
  // The count must be lowered before the move on the next line, which leaves the entry's list
  // pointer null.
  cache.listedNames -= static_cast<int64_t>(it->second.list->size());
  out.push_back(std::move(it->second));
  cache.listings.erase(it);
}

// Caller holds listMu. Drops every listing whose directory path matches.
template <typename Pred>
void dropWhereLocked(Pred below, std::vector<dirListing>& out) {
  for (auto it = cache.listings.begin(); it != cache.listings.end();) {
    if (!below(std::string_view(it->first))) {
      ++it;
      continue;
    }
    cache.listedNames -= static_cast<int64_t>(it->second.list->size());
    out.push_back(std::move(it->second));
    it = cache.listings.erase(it);
  }
}

// Caller holds listMu. Drops every listing strictly below p ("/" has everything below it).
void dropBelowLocked(std::string_view p, std::vector<dirListing>& out) {
  dropWhereLocked([p](std::string_view k) {
    // The character after the prefix must be a slash: with p "/a", "/a/b" is below it but "/ab" is
    // not. For "/" the prefix already ends in the slash, so length alone decides.
    return k.size() > p.size() && k.compare(0, p.size(), p) == 0 && (p == "/" || k[p.size()] == '/');
  }, out);
}

// Caller holds listMu. Drops every listing that has one of set among its proper ancestors.
void dropBelowAnyLocked(const std::unordered_set<std::string_view>& set, std::vector<dirListing>& out) {
  dropWhereLocked([&set](std::string_view cur) {
    // Climbs from the parent upwards, never testing the path itself: "/a/b/c" tries "/a/b", "/a"
    // and "/". A path without a slash has no ancestors here and is kept.
    while (cur != "/") {
      size_t i = cur.rfind('/');
      if (i == std::string_view::npos) return false;
      cur = i == 0 ? std::string_view("/") : cur.substr(0, i);
      if (set.contains(cur)) return true;
    }
    return false;
  }, out);
}

// The parent and name as invalidation records them; "/" is its own parent.
void parentAndName(std::string_view p, std::string_view& dir, std::string_view& name) {
  if (splitPath(p, dir, name)) return;
  dir = p == "/" ? std::string_view("/") : std::string_view(".");
  name = p;
}

// mask is the table size less one. The size is a power of two, so the AND gives a slot within the
// table.
size_t slotOf(std::string_view name, size_t mask) { return std::hash<std::string_view>{}(name) & mask; }

void entriesOf(const listing& list, dirEntries& out) {
  out.clear();
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) out.push_back(dirEntry{std::string(list.name(i)), modeOf(list.kind(i)), true});
}

// Indexes the listing and stores it unless an invalidation overtook seq; gives it either way.
std::shared_ptr<const listing> storeListing(const std::string& dir, listing&& got, uint64_t seq) {
  // The index is built before listMu is taken, so a huge directory does not hold up other lookups.
  // The caller gets the listing even when it is refused for the cache: it still answers the
  // request that fetched it.
  auto shared = std::make_shared<const listing>(std::move(got));
  const listing& list = *shared;
  dirListing l;
  size_t cap = 8;
  while (cap < 2 * list.size()) cap *= 2;
  // At least twice as many slots as records, so a probe always meets an empty slot and ends: 4
  // records get 8 slots, 5 records get 16. Records are numbered from 1 in the slots, which is why
  // their count is capped just below the 32-bit limit.
  l.slots.assign(cap, 0);
  // A name listed twice keeps its last record with attributes, else its last.
  size_t n = std::min<size_t>(list.size(), UINT32_MAX - 1);
  for (size_t i = 0; i < n; i++) {
    std::string_view name = list.name(i);
    for (size_t k = slotOf(name, cap - 1);; k = (k + 1) & (cap - 1)) {
      uint32_t& slot = l.slots[k];
      if (slot == 0) {
        slot = static_cast<uint32_t>(i + 1);
        break;
      }
      if (list.name(slot - 1) == name) {
        if (list.has(i) || !list.has(slot - 1)) slot = static_cast<uint32_t>(i + 1);
        break;
      }
    }
  }
  l.list = shared;
  timePoint now = viewNow();
  // Whatever leaves the table is freed after unlocking.
  strTable<dirListing> evicted;
  std::vector<dirListing> replaced;
  std::lock_guard lk(cache.listMu);
  // Tested under the same lock that stores, so no invalidation can slip in between the test and
  // the insert.
  if (overtakenLocked(dir, seq)) return shared;
  // The limit empties the whole cache rather than choosing victims: with 499,990 names held, a
  // listing of 20 drops all the others and is then stored alone. A single listing above the limit
  // is stored too. An older copy of the same directory still counts here, since it is dropped only
  // below.
  if (cache.listedNames + static_cast<int64_t>(list.size()) > maxListedNames) {
    evicted.swap(cache.listings);
    cache.listedNames = 0;
  }
  l.at = now;
  dropLocked(dir, replaced);
  cache.listedNames += static_cast<int64_t>(list.size());
  cache.listings.emplace(dir, std::move(l));
  return shared;
}

}  // namespace

// Linear probing as in storeListing, ending at the first empty slot. A dropped name gives none
// although its record is still in the bytes, so bare and attrsOf stop answering for it as well.
size_t dirListing::find(std::string_view name) const {
  if (slots.empty()) return none;
  size_t mask = slots.size() - 1;
  for (size_t k = slotOf(name, mask);; k = (k + 1) & mask) {
    uint32_t slot = slots[k];
    if (slot == 0) return none;
    if (list->name(slot - 1) == name) return dropped.contains(name) ? none : slot - 1;
  }
}

bool dirListing::bare(std::string_view name) const {
  size_t i = find(name);
  return i != none && !list->has(i) && !fetched.contains(name);
}

// Attributes in the listing itself win; fetched is consulted only for a record that came without
// them.
bool dirListing::attrsOf(std::string_view name, attr& out) const {
  size_t i = find(name);
  if (i == none) return false;
  if (list->has(i)) {
    out = list->attrAt(i);
    return true;
  }
  auto it = fetched.find(name);
  if (it == fetched.end()) return false;
  out = it->second;
  return true;
}

void setViewClock(clockFn now) { viewClock = new clockFn(std::move(now)); }

timePoint viewNow() { return viewClock ? (*viewClock)() : std::chrono::steady_clock::now(); }

// The pointer is into the table, so it is good only while the caller keeps listMu. A listing past
// its life stays in place until it is replaced or dropped.
dirListing* freshLocked(std::string_view dir, timePoint now) {
  auto it = cache.listings.find(dir);
  if (it == cache.listings.end() || !isFresh(it->second, now)) return nullptr;
  return &it->second;
}

bool overtakenLocked(std::string_view dir, uint64_t seq) {
  // The comparison is strict: after invalidation 8, a result read at 7 is refused and one read at
  // 8 is kept, because its reading began after the change.
  if (seq < cache.seqFloor || seq < seqOf(cache.forgotAt, dir)) return true;
  if (cache.forgotTreeAt.empty()) return false;
  std::string_view cur = dir;
  for (;;) {
    // Recursive marks are sought on the path and every ancestor: "/a/b" tries "/a/b", "/a" and
    // "/", so a recursive invalidation of "/a" also refuses a late result for "/a/b".
    if (seq < seqOf(cache.forgotTreeAt, cur)) return true;
    if (cur == "/") return false;
    size_t i = cur.rfind('/');
    if (i == std::string_view::npos) return false;
    cur = i == 0 ? std::string_view("/") : cur.substr(0, i);
  }
}

// Must be read before the request goes out. A number taken after the reply would hide an
// invalidation that arrived in between.
uint64_t listedSeq() {
  std::lock_guard lk(cache.listMu);
  return cache.listSeq;
}

bool overtaken(const std::string& path, uint64_t seq) {
  std::lock_guard lk(cache.listMu);
  return overtakenLocked(path, seq);
}

// Turns the entries into the same byte form a reply has, so both kinds go through one index and
// one staleness test.
void rememberListed(const std::string& dir, const std::vector<listEntry>& entries, uint64_t seq) {
  std::string bytes;
  for (const listEntry& e : entries) appendListEntry(bytes, e);
  storeListing(dir, listing(std::move(bytes)), seq);
}

bool listedFresh(const std::string& dir) {
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  return freshLocked(dir, now) != nullptr;
}

// The shared pointer keeps the listing alive after the lock is released, even if it is dropped
// from the cache meanwhile.
std::shared_ptr<const listing> listedEntries(const std::string& dir) {
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  dirListing* l = freshLocked(dir, now);
  return l ? l->list : nullptr;
}

bool cachedListing(const std::string& dir, dirEntries& out) {
  auto list = listedEntries(dir);
  if (!list) return false;
  entriesOf(*list, out);
  return true;
}

namespace {
// What test says of the name in its parent's fresh listing; false without one.
template <typename Test>
bool parentListingSays(const std::string& path, Test test) {
  std::string_view dir, name;
  if (!splitPath(path, dir, name)) return false;
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  dirListing* l = freshLocked(dir, now);
  return l && test(*l, name);
}
}  // namespace

bool listedBare(const std::string& path) {
  return parentListingSays(path, [](const dirListing& l, std::string_view name) { return l.bare(name); });
}

bool listedAttrs(const std::string& path, attr& out) {
  out = attr{};
  std::string_view dir, name;
  if (!splitPath(path, dir, name)) return false;
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  // The parent's listing comes first. A name dropped from it can still be answered below:
  // forgetPaths erases the path's "stat" answer along with it, so one found here was stored later.
  // When nothing is known, out stays empty.
  if (dirListing* l = freshLocked(dir, now); l && l->attrsOf(name, out)) return true;
  auto s = cache.answers.find(path);
  if (s == cache.answers.end() || s->second.absent || now - s->second.at > listLife) return false;
  out = s->second.a;
  return true;
}

bool listedAbsent(const std::string& path) {
  return parentListingSays(path, [](const dirListing& l, std::string_view name) {
    // Absence needs a whole listing. The dropped test is separate because find gives none both for
    // a name never listed and for one invalidated since, and only the first proves absence.
    return l.list->whole() && l.find(name) == dirListing::none && !l.dropped.contains(name);
  });
}

void rememberStat(const std::string& path, const attr* a, uint64_t seq) {
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  if (overtakenLocked(path, seq)) return;
  // At the limit all answers go at once; they are only a cache, and the paths are asked again when
  // needed.
  if (cache.answers.size() >= maxStatAnswers) cache.answers.clear();
  statAnswer& s = cache.answers[path];
  s.at = now;
  s.absent = !a;
  s.a = a ? *a : attr{};
}

bool statSaysAbsent(const std::string& path) {
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  auto s = cache.answers.find(path);
  return s != cache.answers.end() && s->second.absent && now - s->second.at <= listLife;
}

void rememberOpen(const std::string& path, const std::string& backing, uint64_t seq) {
  timePoint now = viewNow();
  strTable<openAnswer> old;   // freed after unlocking
  std::lock_guard lk(cache.listMu);
  if (overtakenLocked(path, seq)) return;
  // The full table is swapped out rather than cleared, so freeing up to 100,000 strings does not
  // happen under listMu.
  if (cache.opens.size() >= maxOpenAnswers) old.swap(cache.opens);
  openAnswer& o = cache.opens[path];
  o.at = now;
  o.backing = backing;
}

bool keptOpen(const std::string& path, std::string& backing) {
  timePoint now = viewNow();
  std::lock_guard lk(cache.listMu);
  auto o = cache.opens.find(path);
  if (o == cache.opens.end() || now - o->second.at > listLife) return false;
  backing = o->second.backing;
  return true;
}

void dropOpen(const std::string& path) {
  std::lock_guard lk(cache.listMu);
  if (auto o = cache.opens.find(path); o != cache.opens.end()) cache.opens.erase(o);
}

std::vector<std::string> unlisted(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  timePoint now = viewNow();
  // A few hundred lookups per hold, so lookups on request threads never wait long.
  for (size_t i = 0; i < dirs.size(); i += listsChunk) {
    size_t end = std::min(dirs.size(), i + listsChunk);
    std::lock_guard lk(cache.listMu);
    for (size_t k = i; k < end; k++)
      if (!freshLocked(dirs[k], now)) out.push_back(dirs[k]);
  }
  return out;
}

void forgetListed() {
  strTable<dirListing> listings;
  strTable<uint64_t> at, treeAt;
  strTable<statAnswer> answers;
  strTable<openAnswer> opens;
  std::lock_guard lk(cache.listMu);
  // Every result read before this reset falls below the floor and is refused. That makes the marks
  // by path needless, so they are emptied too.
  cache.seqFloor = ++cache.listSeq;
  listings.swap(cache.listings);
  answers.swap(cache.answers);
  opens.swap(cache.opens);
  at.swap(cache.forgotAt);
  treeAt.swap(cache.forgotTreeAt);
  cache.listedNames = 0;
}

void forgetPaths(bool recursive, const std::vector<std::string>& paths) {
  std::vector<dirListing> dropped;
  strTable<uint64_t> at, treeAt;
  std::lock_guard lk(cache.listMu);
  // One number covers the whole call. It is raised before any mark is set, so it is above whatever
  // number a running request has read.
  uint64_t s = ++cache.listSeq;
  // Many recursive paths: one pass over the listings instead of one per path.
  bool once = recursive && paths.size() > 32;
  for (const std::string& p : paths) {
    std::string_view dir, name;
    parentAndName(p, dir, name);
    auto it = cache.listings.find(dir);
    if (it != cache.listings.end()) {
      dirListing& l = it->second;
      // Named even when unlisted: a name Vorn says changed is asked of Vorn, never taken as absent.
      l.dropped.emplace(name);
      if (auto f = l.fetched.find(name); f != l.fetched.end()) l.fetched.erase(f);
    }
    // The parent is marked as well as the path, since a listing of the parent now on its way would
    // still describe the old entry. The parent's stored listing stays, with only this name taken
    // out of use.
    setSeq(cache.forgotAt, dir, s);
    setSeq(cache.forgotAt, p, s);
    dropLocked(p, dropped);
    if (auto a = cache.answers.find(p); a != cache.answers.end()) cache.answers.erase(a);
    if (auto o = cache.opens.find(p); o != cache.opens.end()) cache.opens.erase(o);
    if (recursive) {
      setSeq(cache.forgotTreeAt, p, s);
      if (!once) dropBelowLocked(p, dropped);
    }
  }
  if (once) {
    // Each listing then climbs its own ancestors against the set, so the cost follows path depth
    // instead of the number of paths. The views point into paths, which outlives the set.
    std::unordered_set<std::string_view> set(paths.begin(), paths.end());
    dropBelowAnyLocked(set, dropped);
  }
  if (recursive && (!cache.answers.empty() || !cache.opens.empty())) {
    std::unordered_set<std::string_view> set(paths.begin(), paths.end());
    // The same ancestor climb for answers kept by path. The named paths themselves were erased in
    // the loop above, so only those below them are left to find.
    auto below = [&set](const auto& kv) {
      for (std::string_view cur = kv.first; cur != "/";) {
        size_t i = cur.rfind('/');
        if (i == std::string_view::npos) return false;
        cur = i == 0 ? std::string_view("/") : cur.substr(0, i);
        if (set.contains(cur)) return true;
      }
      return false;
    };
    std::erase_if(cache.answers, below);
    std::erase_if(cache.opens, below);
  }
  if (cache.forgotAt.size() > maxForgotten) {
    // Marks cannot be removed singly without letting an old result through. Raising the floor to
    // s, which no mark exceeds, refuses everything they would have refused, at the price of also
    // refusing unrelated requests still running.
    cache.seqFloor = s;
    at.swap(cache.forgotAt);
    treeAt.swap(cache.forgotTreeAt);
  }
}

void forgetAnswer(const std::string& path) {
  std::lock_guard lk(cache.listMu);
  if (auto a = cache.answers.find(path); a != cache.answers.end()) cache.answers.erase(a);
}

// Raises no sequence number and leaves no mark: the listings go, but a result already being
// fetched may still be stored.
void forgetListings(const std::vector<std::string>& dirs) {
  std::vector<dirListing> dropped;
  std::lock_guard lk(cache.listMu);
  for (const std::string& d : dirs) dropLocked(d, dropped);
}

int baseList(const std::string& dir, dirEntries& out) {
  // The cache is tried again after each wait, because the fetch waited for may have failed, timed
  // out or been overtaken. Only then is a request made for this directory alone.
  if (cachedListing(dir, out)) return 0;
  waitTaken(dir);
  waitInflight(dir);
  if (cachedListing(dir, out)) return 0;
  // A walk ahead of its read-ahead: what is queued comes along (an error is asked alone below).
  if (fetchWithAhead(dir) && cachedListing(dir, out)) return 0;
  uint64_t s = 0;
  json m = json::object();
  m["p"] = dir;
  msg r;
  if (int err = call("list", std::move(m), r, s, listedSeq, [&](uint64_t seq) { return overtaken(dir, seq); })) {
    out.clear();
    return err;
  }
  // Entries come from the reply, not from the cache, so the caller gets them even when an
  // invalidation kept the listing from being stored.
  entriesOf(*storeListing(dir, std::move(r.list), s), out);
  return 0;
}

void baseListMany(const std::vector<std::string>& dirs) {
  std::vector<std::string> need = unlisted(dirs);
  // Chunks of listsChunk: 1,200 directories go as 512, 512 and 176.
  for (size_t i = 0; i < need.size(); i += listsChunk) {
    size_t end = std::min(need.size(), i + listsChunk);
    uint64_t s = 0;
    std::vector<std::string> own;
    std::vector<std::promise<void>> done;
    {
      std::lock_guard lk(inflight.inflightMu);
      for (size_t k = i; k < end; k++) {
        // Another caller is already fetching this one, so it is left out and not waited for. On
        // return a directory may therefore still be on its way; baseList waits for such a one
        // through waitInflight.
        if (inflight.fetching.find(need[k]) != inflight.fetching.end()) continue;
        done.emplace_back();
        inflight.fetching.emplace(need[k], done.back().get_future().share());
        own.push_back(need[k]);
      }
    }
    if (own.empty()) continue;
    // Whatever happens to the request (the caller's work may be thrown back), others stop waiting.
    auto finish = [&] {
      std::lock_guard lk(inflight.inflightMu);
      for (size_t k = 0; k < own.size(); k++) {
        done[k].set_value();
        if (auto it = inflight.fetching.find(own[k]); it != inflight.fetching.end()) inflight.fetching.erase(it);
      }
    };
    json m = json::object();
    m["ps"] = own;
    msg r;
    int err = 0;
    try {
      // One sequence number serves the whole batch, so the batch counts as overtaken as soon as
      // any directory in it is.
      err = call("lists", std::move(m), r, s, listedSeq, [&](uint64_t seq) {
        return std::any_of(own.begin(), own.end(), [&](const std::string& d) { return overtaken(d, seq); });
      });
    } catch (...) {
      finish();
      throw;
    }
    if (!err)
      for (auto& [path, entries] : r.lists) storeListing(path, std::move(entries), s);
    // Comes after the storing, so a woken waiter finds the listings in the cache. After an error
    // the waiters are released just the same, and the remaining chunks are not asked for.
    finish();
    if (err) return;
  }
}

bool inflightNow(const std::string& dir) {
  std::lock_guard lk(inflight.inflightMu);
  return inflight.fetching.find(dir) != inflight.fetching.end();
}

void waitInflight(const std::string& dir) {
  std::shared_future<void> f;
  {
    std::lock_guard lk(inflight.inflightMu);
    auto it = inflight.fetching.find(dir);
    if (it == inflight.fetching.end()) return;
    // The future is copied so that the wait runs without the lock, and stays valid after finish
    // erases the entry.
    f = it->second;
  }
  waitScope& ws = thisWait();
  auto until = std::chrono::steady_clock::now() + inflightWait;
  waitOutside([&] {
    // Waits in steps of 5 ms to notice a cancelled operation, and gives up after inflightWait.
    // Nothing is reported either way: the caller looks in the cache again and fetches for itself
    // if need be.
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      if (std::chrono::steady_clock::now() >= until || (ws.cancelled && ws.cancelled(ws.arg))) return;
  });
}

}  // namespace vorn
