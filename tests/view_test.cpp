// The base view against a scripted host that records what it is asked.
#include "view_in.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "nodes.h"
#include "rpc.h"
#include "stats.h"
#include "testutil.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The view's clock: frozen unless a test moves it.
const timePoint epoch = std::chrono::steady_clock::now();
// Nanoseconds added to epoch. Atomic because the view may read its clock on other threads while a
// test moves it. It is not reset between tests: SetUp moves it further on instead.
std::atomic<int64_t> clockNs{0};
void advance(std::chrono::nanoseconds d) { clockNs += d.count(); }

// The base tree the scripted host serves. Entries keep kind, flags and whether their listing
// carries attributes; the attributes themselves follow from the path (size = path length).
struct fakeHost {
  // Guards the fields below. The answer function takes it twice, to copy the gate and to build the
  // reply, and lets go of it while the gate runs.
  std::mutex mu;
  std::map<std::string, std::vector<listEntry>> dirs;
  std::set<std::string> batchFails;       // "stats" elements that fail
  std::set<std::string> fails;            // paths whose "stat" and "stats" element fail
  std::set<std::string> failOps;          // operations answered with an error
  std::map<std::string, json> replies;    // "op path" -> reply, for the other operations
  std::function<void(const json&)> gate;  // runs before each answer, on the host's thread
};
// Not freed, so the host's threads can use it until the process ends.
fakeHost& fake = *new fakeHost;
test::scriptedHost* host;

// The defaults give a regular file with attributes. Kind 1 is a directory and 2 a symbolic link,
// as KindAndFlagBytes shows through modeOf. With has false the entry is bare: a listing then
// carries its name, kind and flags but no size, times or key.
listEntry entry(std::string name, uint8_t kind = 0, bool has = true, bool sealed = false, bool fixed = false) {
  listEntry e{std::move(name), {}};
  e.a.kind = kind;
  e.a.has = has;
  e.a.sealed = sealed;
  e.a.fixed = fixed;
  return e;
}

// Sizes are the path's length unless the entry gives one.
json attrJson(const std::string& path, const attr& a) {
  // The key holds the path, so a test can tell whether the attributes it got belong to the name it
  // asked for: "/d/f0" has size 5 and key "k:/d/f0".
  return {{"kind", kindName(a.kind)}, {"mode", 0644}, {"size", a.size ? a.size : path.size()}, {"k", "k:" + path},
          {"sealed", a.sealed}, {"fixed", a.fixed}};
}

// Caller holds fake.mu.
const listEntry* findEntry(const std::string& path) {
  // The result points into fake.dirs, so it is good only while the lock is held and the tree is
  // unchanged.
  auto d = fake.dirs.find(dirOf(path));
  if (d == fake.dirs.end()) return nullptr;
  for (auto& e : d->second)
    if (e.name == nameOf(path)) return &e;
  return nullptr;
}

// Caller holds fake.mu.
std::string encodeDir(const std::string& dir, const std::vector<listEntry>& entries) {
  std::string out;
  // Each entry is copied, so filling in the attributes leaves the tree as the test wrote it. Size
  // and key follow the same rule as in attrJson; a lookup must give the same values whether a
  // listing or a "stat" answered it.
  for (listEntry e : entries) {
    if (e.a.has) {
      std::string p = joinPath(dir, e.name);
      e.a.mode = 0644;
      if (!e.a.size) e.a.size = p.size();
      e.a.key = "k:" + p;
    }
    appendListEntry(out, e);
  }
  return out;
}

// Runs on the host's thread for every request. The gate is copied under the lock and called
// without it, so a test can change the tree while a request is held. The lock is taken again
// afterwards, which means that the reply shows the tree as it is once the gate lets go;
// ReadAheadQueueDropsWhenFull fills in its directories during that time.
json answer(const json& req) {
  std::function<void(const json&)> gate;
  {
    std::lock_guard lk(fake.mu);
    gate = fake.gate;
  }
  if (gate) gate(req);
  std::string op = str(req, "op"), p = str(req, "p");
  std::lock_guard lk(fake.mu);
  // Fails the whole request whatever its paths are, unlike fails and batchFails, which work per
  // path.
  if (fake.failOps.count(op)) return {{"err", "EIO"}};
  // A path in fails is refused even if the tree has it. The root needs its own case because no
  // directory holds an entry for it.
  auto statOf = [](const std::string& path) -> json {
    if (fake.fails.count(path)) return {{"err", "ENOENT"}};
    if (path == "/") return attrJson(path, entry("", 1).a);
    const listEntry* e = findEntry(path);
    return e ? attrJson(path, e->a) : json{{"err", "ENOENT"}};
  };
  if (op == "stat") return statOf(p);
  if (op == "stats") {
    json rs = json::array();
    // batchFails spoils just the element of the batch, so a later single "stat" of the same path
    // can still succeed.
    for (auto& q : strs(req, "ps")) rs.push_back(fake.batchFails.count(q) ? json{{"err", "EIO"}} : statOf(q));
    return {{"rs", rs}};
  }
  if (op == "list") {
    auto d = fake.dirs.find(p);
    if (d == fake.dirs.end()) return {{"err", "ENOENT"}};
    return {{"_bin", encodeDir(p, d->second)}};
  }
  if (op == "lists") {
    std::string bin;
    for (auto& q : strs(req, "ps")) {
      auto d = fake.dirs.find(q);
      // A directory the tree lacks gets a block with a nonzero status, and the other directories
      // of the request are still answered.
      if (d == fake.dirs.end()) appendListingBlock(bin, q, 1, "");
      else appendListingBlock(bin, q, 0, encodeDir(q, d->second));
    }
    return {{"multi", true}, {"_bin", bin}};
  }
  // An operation without a path is looked up with a trailing space, as in "state ".
  auto r = fake.replies.find(op + " " + p);
  return r != fake.replies.end() ? r->second : json{{"err", "ENOENT"}};
}

struct viewEnv : testing::Environment {
  void SetUp() override {
    // The clock goes in before the channel exists, so that no answer is stamped with another
    // clock.
    setViewClock([] { return epoch + std::chrono::nanoseconds(clockNs.load()); });
    // Both live until the process ends: the channel ends the process when the host goes away.
    host = new test::scriptedHost(test::tempDir("view") + "/vorn.sock", answer);
    std::unique_ptr<rpc> link;
    ASSERT_EQ(dial(host->path(), link, push), 0);
    hostLink = link.release();   // never destroyed: its reader runs until the process ends
  }
};
// Registered during static initialization, which puts it in place before the tests run. gtest
// takes ownership of the environment and deletes it.
testing::Environment* const env = testing::AddGlobalTestEnvironment(new viewEnv);

// Lets a test hold the host's answers to chosen requests until it says so.
struct holdGate {
  // Guards arrived and held. A request is counted before it blocks, so waitArrived returning true
  // means that the host has the request and has not answered it yet. After release, later requests
  // pass straight through. The object usually lives on a test's stack, so held requests must be
  // finished before the test returns.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool held = true;
  void pass(const json&) {
    std::unique_lock lk(mu);
    arrived++;
    cv.notify_all();
    cv.wait(lk, [&] { return !held; });
  }
  bool waitArrived(int n) {
    std::unique_lock lk(mu);
    // The time limit turns a request that does not come into a failed check instead of a hang.
    return cv.wait_for(lk, 20s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
};

// Gives each test an empty cache, an empty tree and cleared counters. Tests driven by a table call
// SetUp and TearDown again for every row, inside the calls gtest makes itself, so both have to
// work when repeated.
class view : public testing::Test {
 protected:
  void SetUp() override {
    // Read-ahead left over from an earlier test would otherwise add requests and listings after
    // the reset below.
    ASSERT_TRUE(eventually(readAheadIdle, 30));
    forgetListed();
    advance(2s);   // past every scan window
    takeStats(true);
    std::lock_guard lk(fake.mu);
    fake.dirs.clear();
    fake.batchFails.clear();
    fake.fails.clear();
    fake.failOps.clear();
    fake.replies.clear();
    fake.gate = nullptr;
    // Requests before this index belong to earlier tests or rows, and sent skips them.
    mark_ = host->requests().size();
  }
  void TearDown() override {
    {
      std::lock_guard lk(fake.mu);
      fake.gate = nullptr;
    }
    // listedNames must always equal the entries held by the listings.
    std::lock_guard lk(cache.listMu);
    // The counter is kept apart from the listings themselves, so it is compared with a fresh count
    // after every test and row. NameBoundEmptiesCache shows what rests on it: the cache is emptied
    // according to the number of names held.
    int64_t names = 0;
    for (auto& [d, l] : cache.listings) names += static_cast<int64_t>(l.list->size());
    EXPECT_EQ(cache.listedNames, names);
  }
  void tree(std::map<std::string, std::vector<listEntry>> dirs) {
    std::lock_guard lk(fake.mu);
    fake.dirs = std::move(dirs);
  }
  void gate(std::function<void(const json&)> g) {
    std::lock_guard lk(fake.mu);
    fake.gate = std::move(g);
  }
  std::vector<json> sent(const std::string& op = "") {
    auto all = host->requests();
    std::vector<json> out;
    for (size_t i = mark_; i < all.size(); i++)
      if (op.empty() || str(all[i], "op") == op) out.push_back(all[i]);
    return out;
  }
  // "list=1 stat=2": the requests sent since the test began, by operation.
  std::string pattern() {
    // The map sorts by operation, so the text does not depend on the order in which requests
    // arrived.
    std::map<std::string, int> n;
    for (auto& r : sent()) n[str(r, "op")]++;
    std::string out;
    for (auto& [op, k] : n) out += (out.empty() ? "" : " ") + op + "=" + std::to_string(k);
    return out;
  }
  // "bare=1 unlisted=2": the "stat." counters.
  static std::string reasons() {
    // Passing false leaves the counters as they are, so a test can read them again. Names such as
    // "ex.stat.bare" do not start with "stat." and are left out.
    json s = takeStats(false);
    std::string out;
    for (auto& [k, v] : s.items())
      if (k.starts_with("stat.")) out += (out.empty() ? "" : " ") + k.substr(5) + "=" + std::to_string(v.get<int64_t>());
    return out;
  }
  size_t mark_ = 0;
};

std::vector<listEntry> files(const std::string& prefix, int n, bool has = true) {
  std::vector<listEntry> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) out.push_back(entry(prefix + std::to_string(i), 0, has));
  return out;
}

// Each row runs its steps against the same small tree and then compares two texts: which requests
// reached the host, and why single lookups had to ask. For "third uncached lookup lists", f0 and
// f1 cost one "stat" each, f2 makes the view list /d, and f3 is answered from that listing:
// "list=1 stat=2", with "unlisted=2" as the reasons.
TEST_F(view, LookupRequestPattern) {
  struct row {
    const char* name;
    // "list D", "look P", "looks PREFIX N" (PREFIX0 to PREFIX<N-1>), "wait SECONDS", "forget P",
    // "drop D", "lists D N"
    std::vector<std::string> steps;
    std::string pattern;
    std::string reasons;
  } rows[] = {
      {"root goes to stat", {"look /"}, "stat=1", "unlisted=1"},
      {"third uncached lookup lists", {"look /d/f0", "look /d/f1", "look /d/f2", "look /d/f3"}, "list=1 stat=2", "unlisted=2"},
      {"scan window is under a second", {"look /d/f0", "look /d/f1", "wait 1", "look /d/f2"}, "stat=3", "unlisted=3"},
      {"scan within the window", {"look /d/f0", "look /d/f1", "wait 0.999", "look /d/f2"}, "list=1 stat=2", "unlisted=2"},
      {"scans count per directory", {"look /d/f0", "look /m/x", "look /d/f1", "look /m/y"}, "stat=4", "unlisted=4"},
      {"stat answers are kept", {"look /m/x", "look /m/x", "look /m/nope", "look /m/nope"}, "list=1 stat=2", "unlisted=2"},
      {"a kept answer goes with its path", {"look /m/x", "forget /m/x", "look /m/x", "forget /m", "look /m/x"}, "stat=2", "unlisted=2"},
      {"listed attributes answer", {"list /d", "look /d/f0", "look /d/f4", "look /d/s"}, "list=1", ""},
      {"missing names ask Vorn", {"list /d", "look /d/nope"}, "list=1 stat=1", "missing=1"},
      {"a fresh listing is never relisted", {"list /d", "look /d/x1", "look /d/x2", "look /d/x3"}, "list=1 stat=3", "missing=3"},
      {"missing sidecar", {"list /m", "look /m/.x.txt"}, "list=1 stat=1", "sidecar=1"},
      {"fresh at 600 s", {"list /d", "wait 600", "look /d/f0"}, "list=1", ""},
      {"stale after 600 s", {"list /d", "wait 600.000000001", "look /d/f0"}, "list=1 stat=1", "stale=1"},
      {"stale listing relisted on a scan", {"list /d", "wait 601", "look /d/f0", "look /d/f1", "look /d/f2"}, "list=2 stat=2", "stale=2"},
      {"bare names in one batch", {"list /s", "look /s/s0", "look /s/s1", "look /s/s2"}, "list=1 stats=1", "bare-batch=1"},
      {"bare lookups are no scan evidence",
       {"list /g", "wait 599.5", "look /g/g0", "look /g/g0", "wait 0.6", "look /g/g0"},
       "list=1 stat=1 stats=1", "bare=1 bare-batch=1"},
      {"failed element asked singly, then kept", {"list /e", "look /e/e0", "look /e/e1", "look /e/e1"}, "list=1 stat=1 stats=1", "bare=1 bare-batch=1"},
      {"one batch per listing", {"list /s", "look /s/s0", "drop /s", "list /s", "look /s/s1"}, "list=2 stats=2", "bare-batch=2"},
      {"invalidated entry asks Vorn", {"list /d", "forget /d/f0", "look /d/f0", "look /d/f1"}, "list=1 stat=1", "missing=1"},
      {"batch listing answers", {"lists /d 1", "look /d/f0"}, "lists=1", ""},
      // A directory whose size says it is small is listed at the first miss in it; a big one
      // (or one whose size is not known, as in the rows above) only on a scan.
      {"small directory listed at once", {"look /d", "look /d/f0", "look /d/f1"}, "list=1 stat=1", "unlisted=1"},
      {"big directory", {"look /big", "look /big/x", "look /big/y"}, "stat=3", "unlisted=3"},
      // A scan of a big directory takes about one lookup for every 2 KiB of it, at most 64.
      {"40 KiB directory, 19 lookups", {"list /", "looks /mid/f 19"}, "list=1 stat=19", "unlisted=19"},
      {"40 KiB directory, 20 lookups", {"list /", "looks /mid/f 20"}, "list=2 stat=19", "unlisted=19"},
      {"huge directory, 63 lookups", {"list /", "looks /huge/f 63"}, "list=1 stat=63", "unlisted=63"},
      {"huge directory, 64 lookups", {"list /", "looks /huge/f 64"}, "list=2 stat=63", "unlisted=63"},
  };
  for (auto& r : rows) {
    // Starts the row with an empty cache and a clock past the scan window of the row before;
    // without it, lookups of one row would count towards a scan in the next.
    SetUp();
    SCOPED_TRACE(r.name);
    listEntry big = entry("big", 1), huge = entry("huge", 1), mid = entry("mid", 1);
    // At one lookup per 2 KiB, 1 MiB would ask for 512 lookups, so the cap of 64 decides; 40 KiB
    // gives 20. That is why the rows stop at 19 and 20 for /mid, and at 63 and 64 for /huge. The
    // entry for /d has no size of its own, so it gets its path length, 2, and counts as small.
    big.a.size = 1 << 20;
    huge.a.size = 1 << 20;
    mid.a.size = 40 << 10;
    tree({{"/", {entry("d", 1), big, huge, mid}},
          {"/big", {entry("x"), entry("y")}},
          {"/huge", files("f", 64)},
          {"/mid", files("f", 20)},
          {"/d", {entry("f0"), entry("f1"), entry("f2"), entry("f3"), entry("f4"), entry("s", 1)}},
          {"/m", {entry("x")}},
          {"/s", files("s", 3, false)},
          {"/e", files("e", 2, false)},
          {"/g", files("g", 1, false)}});
    {
      std::lock_guard lk(fake.mu);
      // The batch for /e gives e0 its attributes but an error for e1, so the first lookup of e1
      // sends a single "stat", which succeeds, and the second is answered from what was kept.
      // /g/g0 fails both in the batch and alone.
      fake.batchFails = {"/e/e1"};
      fake.fails = {"/g/g0"};
    }
    for (auto& step : r.steps) {
      // Splits a step into a verb and its argument. The count is read for "looks" alone.
      std::istringstream in(step);
      std::string verb, arg;
      in >> verb >> arg;
      if (verb == "list") {
        dirEntries out;
        EXPECT_EQ(baseList(arg, out), 0);
      } else if (verb == "lists") {
        baseListMany({arg});
      } else if (verb == "look" || verb == "looks") {
        int n = 1;
        if (verb == "looks") in >> n;
        for (int i = 0; i < n; i++) {
          std::string p = verb == "look" ? arg : arg + std::to_string(i);
          struct stat st{};
          uint32_t type = 0;
          std::string key;
          // A failed lookup is not an error here, since some rows ask for names the tree lacks;
          // their effect shows in the counters. A lookup that succeeds must carry the values of
          // its own path.
          if (baseAttr(p, st, type, key) == 0) {
            EXPECT_EQ(st.st_size, static_cast<off_t>(p == "/big" ? 1 << 20 : p.size())) << p;
            EXPECT_EQ(key, "k:" + p);
            EXPECT_EQ(type, st.st_mode & S_IFMT);
          }
        }
      } else if (verb == "wait") {
        // Rounded, not truncated: 600.000000001 has no exact double, and the product could fall
        // just under 600000000001 and lose the one nanosecond that makes the listing stale.
        advance(std::chrono::nanoseconds(std::llround(std::stod(arg) * 1e9)));
      } else if (verb == "forget") {
        forgetPaths(false, {arg});
      } else if (verb == "drop") {
        forgetListings({arg});
      }
    }
    // Compared before TearDown and the next SetUp, which clears the counters and moves the mark.
    EXPECT_EQ(pattern(), r.pattern);
    EXPECT_EQ(reasons(), r.reasons);
    TearDown();
  }
}

// 600 bare names: one batch of 512; the other 88 are asked one by one, counted as bare.
TEST_F(view, BareBatchIsBounded) {
  tree({{"/b", files("b", 600, false)}});
  dirEntries out;
  ASSERT_EQ(baseList("/b", out), 0);
  struct stat st{};
  uint32_t type;
  std::string key;
  // The first lookup of a bare name sends the batch; b0 itself need not be among the 512 names in
  // it.
  ASSERT_EQ(baseAttr("/b/b0", st, type, key), 0);
  auto batch = sent("stats");
  ASSERT_EQ(batch.size(), 1u);
  auto asked = strs(batch[0], "ps");
  ASSERT_EQ(asked.size(), 512u);
  std::set<std::string> in(asked.begin(), asked.end());
  // Ends with one name the batch covered and one it left out. Both exist: 88 of the 600 names are
  // left out, and at most one of those is b0, which the loop skips.
  std::string inside, outside;
  for (int i = 1; i < 600; i++) {
    std::string p = "/b/b" + std::to_string(i);
    (in.count(p) ? inside : outside) = p;
  }
  size_t before = sent("stat").size();
  ASSERT_EQ(baseAttr(inside, st, type, key), 0);
  EXPECT_EQ(sent("stat").size(), before);
  ASSERT_EQ(baseAttr(outside, st, type, key), 0);
  EXPECT_EQ(sent("stat").size(), before + 1);
  EXPECT_EQ(sent("stats").size(), 1u);
  // If the batch left b0 out, b0 was asked alone as well, which makes two bare lookups, with b0 as
  // the recorded example. Otherwise the name outside the batch is the only one.
  EXPECT_EQ(takeStats(false)["stat.bare"], in.count("/b/b0") ? 1 : 2);
  EXPECT_EQ(takeStats(false)["ex.stat.bare"][0], in.count("/b/b0") ? outside : "/b/b0");
}

TEST_F(view, FreshnessEndsAfter600Seconds) {
  rememberListed("/f", {entry("a"), entry("b", 1, false)}, listedSeq());
  // The waits add up: the checks run at 600 s less 1 ns, at exactly 600 s and at 600 s plus 1 ns.
  // The limit itself still counts as fresh. The four ways of reading the listing must change over
  // at the same moment.
  for (auto [wait, fresh] : {std::pair{600s - 1ns, true}, {1ns, true}, {1ns, false}}) {
    advance(wait);
    attr a;
    dirEntries ents;
    EXPECT_EQ(listedFresh("/f"), fresh);
    EXPECT_EQ(listedAttrs("/f/a", a), fresh);
    EXPECT_EQ(listedBare("/f/b"), fresh);
    EXPECT_EQ(cachedListing("/f", ents), fresh);
    EXPECT_EQ(ents.size(), fresh ? 2u : 0u);
  }
}

// A listing that an invalidation overtakes reaches its caller but not the cache.
TEST_F(view, InvalidationOvertakesListing) {
  // Forty paths that have nothing to do with /r/s, plus one more if given. A long list must come
  // to the same verdict as a short one, both when nothing in it matters and when its last path is
  // an ancestor.
  auto many = [](std::string extra) {
    std::vector<std::string> ps;
    for (int i = 0; i < 40; i++) ps.push_back("/z/" + std::to_string(i));
    if (!extra.empty()) ps.push_back(extra);
    return ps;
  };
  // Unrelated paths again, but enough to reach the limit on remembered invalidations. With 99999
  // the listing under way is still kept; with 100000 it is not, although none of the paths touches
  // /r/s.
  auto bulk = [](int n) {
    std::vector<std::string> ps;
    for (int i = 0; i < n; i++) ps.push_back("/y/" + std::to_string(i));
    return ps;
  };
  // Each row is something that happens while the host holds its answer for /r/s, and kept says
  // whether the listing may enter the cache afterwards. Forgetting /r alone does not reach into
  // /r/s, while forgetting its tree does; /r/sx shares just the leading letters.
  struct row {
    const char* name;
    std::function<void()> inval;
    bool kept;
  } rows[] = {
      {"nothing", [] {}, true},
      {"an entry", [] { forgetPaths(false, {"/r/s/a"}); }, false},
      {"the directory", [] { forgetPaths(false, {"/r/s"}); }, false},
      {"the parent alone", [] { forgetPaths(false, {"/r"}); }, true},
      {"the parent's tree", [] { forgetPaths(true, {"/r"}); }, false},
      {"the root's tree", [] { forgetPaths(true, {"/"}); }, false},
      {"a look-alike's tree", [] { forgetPaths(true, {"/r/sx"}); }, true},
      {"a child's tree", [] { forgetPaths(true, {"/r/s/a"}); }, false},
      {"many unrelated trees", [&] { forgetPaths(true, many("")); }, true},
      {"many trees, one an ancestor", [&] { forgetPaths(true, many("/r")); }, false},
      {"listings dropped", [] { forgetListings({"/r/s"}); }, true},
      {"reset", [] { forgetListed(); }, false},
      {"records just under the bound", [&] { forgetPaths(false, bulk(99999)); }, true},
      {"records over the bound", [&] { forgetPaths(false, bulk(100000)); }, false},
  };
  for (auto& r : rows) {
    SetUp();
    SCOPED_TRACE(r.name);
    tree({{"/r/s", {entry("a"), entry("b")}}});
    holdGate g;
    // Holds "list" requests and lets the others through.
    gate([&](const json& req) {
      if (str(req, "op") == "list") g.pass(req);
    });
    dirEntries got;
    int err = -1;
    std::thread t([&] { err = baseList("/r/s", got); });
    // The order matters: the request has to be at the host before the invalidation runs, and the
    // answer must come after it. Run earlier, the invalidation would not overtake anything.
    ASSERT_TRUE(g.waitArrived(1));
    r.inval();
    g.release();
    t.join();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got.size(), 2u);
    // The caller got both entries in any case; what differs is whether they were remembered.
    EXPECT_EQ(listedFresh("/r/s"), r.kept);
    dirEntries again;
    EXPECT_EQ(baseList("/r/s", again), 0);
    EXPECT_EQ(again.size(), 2u);
    // A listing that was kept answers the second call without a request. One that was overtaken is
    // asked for again, which makes two.
    EXPECT_EQ(sent("list").size(), r.kept ? 1u : 2u);
    EXPECT_TRUE(listedFresh("/r/s"));   // the second answer was not overtaken
    TearDown();
  }
}

TEST_F(view, ForgetPathsDropsListings) {
  std::vector<std::string> filler;
  for (int i = 0; i < 40; i++) filler.push_back("/q/" + std::to_string(i));
  // The filler goes after the given paths, so the first path still names the row in the trace.
  auto with = [&](std::vector<std::string> ps) {
    ps.insert(ps.end(), filler.begin(), filler.end());
    return ps;
  };
  // The sibling /ab checks that a prefix ends at a slash: forgetting the tree of /a must leave it
  // alone.
  const std::vector<std::string> dirs = {"/", "/a", "/a/x", "/a/x/y", "/ab"};
  // With recursive set, the listings of the path and of everything below it go; without it, just
  // the listing of the path itself, so /a/x outlives /a. The listing of the parent stays fresh
  // either way, because it is still right about the names it shows.
  struct row {
    bool recursive;
    std::vector<std::string> paths;
    std::set<std::string> kept;
  } rows[] = {
      {true, {"/a"}, {"/", "/ab"}},
      {true, with({"/a"}), {"/", "/ab"}},
      {true, {"/"}, {}},
      {true, with({"/"}), {}},
      {true, {"/a/x"}, {"/", "/a", "/ab"}},
      {false, {"/a"}, {"/", "/a/x", "/a/x/y", "/ab"}},
      {false, with({"/a"}), {"/", "/a/x", "/a/x/y", "/ab"}},
      {false, {"/a/x/y"}, {"/", "/a", "/a/x", "/ab"}},
  };
  for (auto& r : rows) {
    SetUp();
    SCOPED_TRACE(testing::PrintToString(r.paths[0]) + (r.recursive ? " recursive" : ""));
    // The sequence number is read at the moment of each call, so no invalidation lies between it
    // and the listing, and all five are kept.
    rememberListed("/", {entry("a", 1), entry("ab", 1)}, listedSeq());
    rememberListed("/a", {entry("x", 1)}, listedSeq());
    rememberListed("/a/x", {entry("y", 1), entry("f")}, listedSeq());
    rememberListed("/a/x/y", {entry("g")}, listedSeq());
    rememberListed("/ab", {entry("h")}, listedSeq());
    forgetPaths(r.recursive, r.paths);
    for (auto& d : dirs) EXPECT_EQ(listedFresh(d), r.kept.count(d) > 0) << d;
    TearDown();
  }
}

// The entry leaves the attributes but stays in what readdir shows.
TEST_F(view, ForgottenEntryStaysListed) {
  // One entry with attributes and one bare, because the two are looked up by different calls and
  // both must stop answering. The listing itself stays usable, and it must still show two names.
  rememberListed("/a", {entry("b"), entry("c", 0, false)}, listedSeq());
  forgetPaths(false, {"/a/b", "/a/c"});
  attr a;
  EXPECT_FALSE(listedAttrs("/a/b", a));
  EXPECT_FALSE(listedBare("/a/c"));
  dirEntries ents;
  ASSERT_TRUE(cachedListing("/a", ents));
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0].name, "b");
}

TEST_F(view, NameBoundEmptiesCache) {
  // The first row comes to 500005 names and the second to 500000. The second total fits; the first
  // does not, and the older listing goes while the new one is still remembered. So a listing just
  // fetched is there for its caller even when it pushed the cache over the bound.
  struct row {
    int held, added;
    bool kept;
  } rows[] = {{499995, 10, false}, {499990, 10, true}};
  for (auto& r : rows) {
    SetUp();
    SCOPED_TRACE(r.held);
    rememberListed("/big", files("", r.held), listedSeq());
    rememberListed("/new", files("n", r.added), listedSeq());
    EXPECT_EQ(listedFresh("/big"), r.kept);
    EXPECT_TRUE(listedFresh("/new"));
    TearDown();
  }
}

// The bytes of a single entry, written by the same encoder the scripted host uses.
std::string record(const listEntry& e) {
  std::string out;
  appendListEntry(out, e);
  return out;
}

// Checks the decoder against whole, cut and damaged records. A record starts with a two-byte name
// length, then come the name, a kind byte and a flag byte; attributes follow if the entry has
// them, with backing and key last, each behind its own length.
TEST(viewParse, Listings) {
  listEntry full = entry("name", 1, true, true, false);
  full.a.mode = 0755;
  full.a.size = 1234;
  full.a.mtime = 1.25;
  full.a.backing = "/scratch/b";
  full.a.key = "key";
  std::string r1 = record(full), r2 = record(entry("bare", 2, false, false, true)), r3 = record(entry("z", 0));
  // Overwrites one byte of a copy. Setting a byte of a length field to 0x7f makes that length at
  // least 127, more than what is left in these inputs.
  auto patched = [](std::string s, size_t at, char v) {
    s[at] = v;
    return s;
  };
  // A record that does not fit ends the reading: the ones before it are kept, and those after it
  // are lost, since there is no telling where the next would start. So "z" is missing from the
  // rows where the record in front of it is damaged. The key length is found by counting back from
  // the end of r1, three bytes of key and two of length; the backing length by counting forward
  // past the name.
  struct row {
    const char* name;
    std::string bytes;
    std::vector<std::string> names;
  } rows[] = {
      {"empty", "", {}},
      {"three bytes", std::string("\x01\x00\x61", 3), {}},
      {"three records", r1 + r2 + r3, {"name", "bare", "z"}},
      {"record cut by one byte", r1 + r2.substr(0, r2.size() - 1), {"name"}},
      {"key running past the end", r2 + patched(r1, r1.size() - 5, '\x7f') + r3, {"bare"}},
      {"backing running past the end", r2 + patched(r1, 2 + 4 + 22, '\x7f') + r3, {"bare"}},
      {"name running past the end", patched(r3, 0, '\x7f'), {}},
  };
  for (auto& r : rows) {
    auto got = listEntries(r.bytes);
    std::vector<std::string> names;
    for (auto& e : got) names.push_back(e.name);
    EXPECT_EQ(names, r.names) << r.name;
  }
  // Every prefix keeps exactly the records complete within it.
  std::string all = r1 + r2 + r3;
  // Cuts the bytes at every possible place. The three comparisons add up to the number of records
  // that fit: one from r1.size() on, two from r1.size() + r2.size() on, and three at the full
  // length.
  for (size_t n = 0; n <= all.size(); n++) {
    size_t want = (n >= r1.size()) + (n >= r1.size() + r2.size()) + (n == all.size());
    EXPECT_EQ(listEntries(std::string_view(all).substr(0, n)).size(), want) << n;
    // Only a listing read to its last byte can say that a name it lacks is absent.
    bool whole = n == 0 || n == r1.size() || n == r1.size() + r2.size() || n == all.size();
    EXPECT_EQ(listing(all.substr(0, n)).whole(), whole) << n;
  }
  // The full record must come back with every value it was given, and the bare one with its kind
  // and flags alone.
  auto e = listEntries(r1 + r2);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].a.has && e[0].a.sealed && !e[0].a.fixed);
  EXPECT_EQ(e[0].a.kind, 1);
  EXPECT_EQ(e[0].a.mode, 0755u);
  EXPECT_EQ(e[0].a.size, 1234u);
  EXPECT_EQ(e[0].a.mtime, 1.25);
  EXPECT_EQ(e[0].a.backing, "/scratch/b");
  EXPECT_EQ(e[0].a.key, "key");
  EXPECT_EQ(e[1].a.kind, 2);
  EXPECT_TRUE(!e[1].a.has && e[1].a.fixed);
}

TEST(viewParse, BadNamesAreLeftOutAndCounted) {
  // This test does not use the view class, so it clears the counters itself.
  takeStats(true);
  std::string bytes = record(entry("ok1"));
  // Six names that cannot be entries of a directory. The last one is given its length because the
  // zero byte would otherwise end the literal after "a".
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/"),
                          std::string("a\0b", 3)})
    bytes += record(entry(bad, 1));
  bytes += record(entry("ok2"));
  std::vector<std::string> names;
  for (auto& e : listEntries(bytes)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ok1", "ok2"}));
  // One for each bad name; the good records on both sides of them are still read, so a bad name
  // does not stop the reading the way a damaged length does.
  EXPECT_EQ(takeStats(false)["list.badname"], 6);
  EXPECT_FALSE(listing(bytes).whole());   // a name left out may still be there
  // The same inside a multi-listing: the directory keeps its good names.
  std::string many;
  appendListingBlock(many, "/d", 0, bytes);
  auto got = manyListings(many);
  ASSERT_EQ(got.count("/d"), 1u);
  EXPECT_EQ(got["/d"].size(), 2u);
}

TEST(viewParse, TimesKeepTheirFraction) {
  // A fraction becomes nanoseconds: 1.25 gives 1 s and 250000000 ns. A negative time or one that
  // is not a number becomes zero.
  struct row {
    double mtime;
    time_t sec;
    long nsec;
  } rows[] = {
      {1.25, 1, 250000000}, {0.5, 0, 500000000}, {0.000001, 0, 1000}, {1700000000.5, 1700000000, 500000000},
      {-3.5, 0, 0},         {std::nan(""), 0, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.mtime);
    attr a;
    a.mtime = r.mtime;
    struct stat st {};
    fill(a, st);
    EXPECT_EQ(st.st_mtim.tv_sec, r.sec);
    // The tolerance of 1000 ns allows for doubles: near 1700000000 neighbouring values lie about
    // 238 ns apart.
    EXPECT_NEAR(double(st.st_mtim.tv_nsec), double(r.nsec), 1000);
    // Without a change time of its own, an entry reports its mtime as ctime.
    EXPECT_EQ(st.st_ctim.tv_nsec, st.st_mtim.tv_nsec);
  }
}

// The base's own inode number, owner and exact times, from an attribute object and through a
// listing record; without them (or with values that are no whole numbers) the record is as ever:
// no number, owner 0, every time the mtime.
TEST(viewParse, TheBasesOwnStatusWhenGiven) {
  json plain = {{"size", 1}, {"mtime", 1.5}};
  // Adds fields to the plain object, or replaces them.
  auto with = [&](json more) {
    json o = plain;
    o.update(more);
    return o;
  };
  // The mtime of 1.5 as seconds and nanoseconds, which is what both times fall back to.
  const timespec t15{1, 500000000};
  // The values expected from fill. In the row "all", mtime_ns 1700000000123456789 splits into
  // 1700000000 s and 123456789 ns. The owner is taken as a pair: a valid gid of 5 next to a uid of
  // -1, or next to one of 2^32 that does not fit in 32 bits, leaves both at 0.
  struct row {
    const char* name;
    json o;
    uint64_t ino;
    uid_t uid;
    gid_t gid;
    timespec mtim, ctim;
  } rows[] = {
      {"none", plain, 0, 0, 0, t15, t15},
      {"all",
       with({{"ino", 1234567890123ULL}, {"uid", 1000}, {"gid", 100}, {"mtime_ns", 1700000000123456789LL},
             {"ctime_ns", 1700000001987654321LL}}),
       1234567890123ULL, 1000, 100, {1700000000, 123456789}, {1700000001, 987654321}},
      {"largest number", with({{"ino", UINT64_MAX}}), UINT64_MAX, 0, 0, t15, t15},
      {"owner needs both", with({{"uid", 1000}}), 0, 0, 0, t15, t15},
      {"not whole numbers",
       with({{"ino", "7"}, {"uid", -1}, {"gid", 5}, {"mtime_ns", 2.5}, {"ctime_ns", true}}), 0, 0, 0, t15, t15},
      {"uid out of range", with({{"uid", 1ULL << 32}, {"gid", 5}}), 0, 0, 0, t15, t15},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    attr a = attrOf(r.o);
    listEntry e{"x", a};
    auto back = listEntries(record(e));
    ASSERT_EQ(back.size(), 1u);
    // Checks the attributes as read from the object and again after a trip through a listing
    // record, so that both ways give the same status.
    for (const attr& got : {a, back[0].a}) {
      struct stat st {};
      fill(got, st);
      EXPECT_EQ(uint64_t(st.st_ino), r.ino);
      EXPECT_EQ(st.st_uid, r.uid);
      EXPECT_EQ(st.st_gid, r.gid);
      EXPECT_EQ(st.st_mtim.tv_sec, r.mtim.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, r.mtim.tv_nsec);
      EXPECT_EQ(st.st_ctim.tv_sec, r.ctim.tv_sec);
      EXPECT_EQ(st.st_ctim.tv_nsec, r.ctim.tv_nsec);
      EXPECT_EQ(st.st_size, 1);
    }
  }
  // The status block is part of its record: cut short, the record goes; the next one is read
  // from where the block ends.
  listEntry e{"x", attrOf(rows[1].o)};
  // The status values add 32 bytes to the record. The record that follows has none, and its inode
  // number of 0 shows that nothing carries over from the one before.
  std::string full = record(e), next = record(entry("y"));
  EXPECT_EQ(full.size(), record(listEntry{"x", attrOf(plain)}).size() + 32);
  EXPECT_TRUE(listEntries(full.substr(0, full.size() - 1)).empty());
  auto two = listEntries(full + next);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].name, "y");
  EXPECT_EQ(two[1].a.ino, 0u);
}

TEST(viewParse, KindAndFlagBytes) {
  // Kind 7 is unknown and is read as 0, a regular file. In the flags, 0x0E sets bits 1 to 3, which
  // turn on sealed, pkg and fixed; the upper four bits in 0xF0 have no effect.
  struct row {
    uint8_t kind, flags;
    uint8_t wantKind;
    bool has, sealed, pkg, fixed;
  } rows[] = {
      {7, 0x00, 0, false, false, false, false},
      {1, 0x0E, 1, false, true, true, true},
      {2, 0xF0, 2, false, false, false, false},
  };
  for (auto& r : rows) {
    std::string b = record(entry("x"));
    // Keeps two bytes of length, the "x", the kind at index 3 and the flags at index 4. The
    // attributes are cut off, which is allowed because the flags written below do not announce
    // any.
    b.resize(4 + 1);   // bare record
    b[3] = static_cast<char>(r.kind);
    b[4] = static_cast<char>(r.flags);
    auto e = listEntries(b);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].a.kind, r.wantKind);
    EXPECT_EQ(e[0].a.has, r.has);
    EXPECT_EQ(e[0].a.sealed, r.sealed);
    EXPECT_EQ(e[0].a.pkg, r.pkg);
    EXPECT_EQ(e[0].a.fixed, r.fixed);
    EXPECT_EQ(modeOf(e[0].a.kind), r.wantKind == 1 ? 0040000u : r.wantKind == 2 ? 0120000u : 0100000u);
  }
}

TEST(viewParse, ManyListings) {
  std::string one = record(entry("a")), two = record(entry("b")) + record(entry("c"));
  std::string b;
  // Each block names its directory and carries a status. The one with status 3 must be left out
  // although its body is sound, while /empty has to appear: an empty directory is an answer, a
  // failed one is not.
  appendListingBlock(b, "/d", 0, one);
  appendListingBlock(b, "/failed", 3, one);
  appendListingBlock(b, "/d", 0, two);
  appendListingBlock(b, "/empty", 0, "");
  auto got = manyListings(b);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got["/d"].size(), 2u);   // the later block wins
  EXPECT_EQ(got["/d"][0].name, "b");
  EXPECT_TRUE(got["/empty"].empty());
  // A block cut short is dropped with everything after it.
  std::string cut;
  appendListingBlock(cut, "/x", 0, one);
  appendListingBlock(cut, "/y", 0, two);
  // One byte short, the block for /y no longer holds what its header announces.
  cut.pop_back();
  got = manyListings(cut);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.count("/x"));
  EXPECT_TRUE(manyListings("\x05").empty());
}

TEST_F(view, ManyDirectoriesInChunks) {
  std::map<std::string, std::vector<listEntry>> dirs;
  std::vector<std::string> want;
  // 1300 directories make chunks of 512, 512 and 276. As the sizes add up to 1300 and 1300
  // different paths were asked, no directory was sent twice.
  for (int i = 0; i < 1300; i++) {
    want.push_back("/c/" + std::to_string(i));
    dirs[want.back()] = {entry("f")};
  }
  tree(dirs);
  baseListMany(want);
  std::vector<size_t> sizes;
  std::set<std::string> asked;
  for (auto& r : sent("lists")) {
    auto ps = strs(r, "ps");
    sizes.push_back(ps.size());
    asked.insert(ps.begin(), ps.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 276}));
  EXPECT_EQ(asked.size(), 1300u);
  // Every chunk must have been stored, including the short one at the end.
  for (int i = 0; i < 1300; i++) EXPECT_TRUE(listedFresh("/c/" + std::to_string(i)));
}

TEST_F(view, ListsErrorStopsLaterChunks) {
  std::vector<std::string> want;
  // 600 directories would need two chunks, 512 and 88. The first one fails, so the second must not
  // be sent.
  for (int i = 0; i < 600; i++) want.push_back("/c/" + std::to_string(i));
  {
    std::lock_guard lk(fake.mu);
    fake.failOps = {"lists"};
  }
  baseListMany(want);
  EXPECT_EQ(sent("lists").size(), 1u);
  // The failed chunk's directories are no longer in flight: baseList asks at once.
  tree({{"/c/0", {}}});
  dirEntries out;
  EXPECT_EQ(baseList("/c/0", out), 0);
  EXPECT_EQ(sent("list").size(), 1u);
}

// A directory being fetched by one batch is neither asked again nor listed alone.
TEST_F(view, ConcurrentFetchesMerge) {
  tree({{"/p1", {entry("a")}}, {"/p2", {entry("b")}}});
  holdGate g;
  // Holds the request that asks for /p1 alone; one for /p2 passes, so it can be answered while /p1
  // is still held.
  gate([&](const json& req) {
    if (str(req, "op") == "lists" && strs(req, "ps") == std::vector<std::string>{"/p1"}) g.pass(req);
  });
  std::thread first([] { baseListMany({"/p1"}); });
  ASSERT_TRUE(g.waitArrived(1));
  baseListMany({"/p1"});   // returns at once: nothing of its own to ask
  dirEntries got;
  int err = -1;
  // Whether this call waits for the batch or starts after it has landed, it gets its entry without
  // a "list" of its own.
  std::thread lister([&] { err = baseList("/p1", got); });
  std::thread second([] { baseListMany({"/p1", "/p2"}); });
  ASSERT_TRUE(eventually([] { return inflightNow("/p2"); }));   // decided while /p1 is in flight
  g.release();
  first.join();
  lister.join();
  second.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got.size(), 1u);
  auto lists = sent("lists");
  // One request for /p1 and one for /p2: the call that wanted both left out the directory that was
  // already on its way.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(strs(lists[1], "ps"), std::vector<std::string>{"/p2"});
  EXPECT_EQ(sent("list").size(), 0u);
}

// The type is exactly the directory bits with no permissions, the form that readAhead accepts;
// ReadAheadSkipsHiddenDirectories shows that other bits make it pass an entry over.
dirEntries subdirs(const std::vector<std::string>& names) {
  dirEntries out;
  for (auto& n : names) out.push_back({n, 0040000});
  return out;
}

// The union of the paths in all the requests given, for tests where the split into batches may
// vary.
std::set<std::string> askedDirs(const std::vector<json>& reqs) {
  std::set<std::string> out;
  for (auto& r : reqs)
    for (auto& p : strs(r, "ps")) out.insert(p);
  return out;
}

// From /h, read-ahead asks for /h/a and /h/b and goes on into what they contain. Names that start
// with a dot are skipped at every level, so neither .git nor .cache is asked for, and neither is
// the file f. /h/a/c was listed before, so its child d is asked for without asking for c again.
TEST_F(view, ReadAheadSkipsHiddenDirectories) {
  tree({{"/h", {entry("a", 1), entry(".git", 1), entry("", 1), entry("f"), entry("b", 1)}},
        {"/h/a", {entry(".cache", 1), entry("c", 1)}},
        {"/h/a/c", {entry("d", 1)}},
        {"/h/b", {entry("e", 1)}},
        {"/h/.git", {entry("x", 1)}},
        {"/h/a/.cache", {entry("y", 1)}}});
  dirEntries c;
  ASSERT_EQ(baseList("/h/a/c", c), 0);   // cached: walked through, not fetched
  dirEntries top;
  ASSERT_EQ(baseList("/h", top), 0);
  top.push_back({"s", 0040000 | 0755});   // not exactly a directory's type bits
  readAhead("/h", top);
  ASSERT_TRUE(eventually(readAheadIdle));
  EXPECT_EQ(askedDirs(sent("lists")),
            (std::set<std::string>{"/h/a", "/h/b", "/h/a/c/d", "/h/b/e"}));   // the nameless entry is dropped
  EXPECT_FALSE(listedFresh("/h/.git"));
}

// The first directory occupies a worker that is held at the host. Of the 269 that follow, 256 fit
// in the queue, numbers 1 to 256, and the last 13 are dropped without blocking the caller.
TEST_F(view, ReadAheadQueueDropsWhenFull) {
  holdGate g;
  gate([&](const json& req) {
    if (str(req, "op") == "lists") g.pass(req);
  });
  auto ahead = [](int i) { readAhead("/q", subdirs({std::to_string(i)})); };
  ahead(0);
  ASSERT_TRUE(g.waitArrived(1));   // one worker waits for Vorn
  ahead(1);                        // a batch this small waits for that answer
  for (int i = 2; i < 270; i++) ahead(i);   // never waits
  EXPECT_EQ(readAheadWaiting(), 256u);
  {
    // Set while the first request is still held; the host reads the tree after its gate, so it
    // sees these directories.
    std::lock_guard lk(fake.mu);
    for (int i = 0; i < 270; i++) fake.dirs["/q/" + std::to_string(i)] = {};
  }
  g.release();
  ASSERT_TRUE(eventually(readAheadIdle, 30));
  std::set<std::string> want;
  // Number 0, which was already at the host, and the 256 that waited.
  for (int i = 0; i < 257; i++) want.insert("/q/" + std::to_string(i));
  EXPECT_EQ(askedDirs(sent("lists")), want);
  EXPECT_EQ(sent("lists").size(), 2u);   // what waited went out as one batch
}

// One call offers 20000 directories and 16384 are fetched, in the order given, so /w/16383 is the
// last. The budget covers what is found on the way as well: with all of it spent on the first
// level, the child directories are not asked for.
TEST_F(view, ReadAheadBudget) {
  std::map<std::string, std::vector<listEntry>> dirs;
  std::vector<std::string> names;
  for (int i = 0; i < 20000; i++) {
    names.push_back(std::to_string(i));
    dirs["/w/" + names.back()] = {entry("c", 1)};
  }
  tree(std::move(dirs));
  readAhead("/w", subdirs(names));
  // Waits for the last directory within the budget first, so that an idle moment before the work
  // starts is not taken for its end.
  ASSERT_TRUE(eventually([] { return listedFresh("/w/16383"); }, 60));
  ASSERT_TRUE(eventually(readAheadIdle, 60));
  auto asked = askedDirs(sent("lists"));
  EXPECT_EQ(asked.size(), 16384u);
  EXPECT_FALSE(asked.count("/w/16384"));
  EXPECT_FALSE(asked.count("/w/0/c"));
  for (auto& r : sent("lists")) EXPECT_LE(strs(r, "ps").size(), 512u);
}

// A batch is answered whole, so one of large directories stops early: whoever needs one of
// them waits for a few, not for hundreds. Directories of one block cost nothing towards it.
TEST_F(view, ReadAheadBatchesOfLargeDirectoriesStaySmall) {
  // At 100 KiB, each directory adds 96 KiB after the first 4 KiB: two make 192, and the third
  // brings the batch to 288, past 256. At 4096 bytes nothing is added, so the 40 directories may
  // travel in one batch, or in two if a worker starts early.
  for (uint64_t size : {uint64_t(100) << 10, uint64_t(4096)}) {
    SCOPED_TRACE(size);
    std::string top = "/big" + std::to_string(size);
    std::map<std::string, std::vector<listEntry>> dirs;
    std::vector<listEntry> kids;
    for (int i = 0; i < 40; i++) {
      kids.push_back(entry("d" + std::to_string(i), 1));
      kids.back().a.size = size;
      dirs[top + "/d" + std::to_string(i)] = {entry("f")};
    }
    dirs[top] = kids;
    tree(std::move(dirs));
    // Moves the mark so that requests for the first size do not count towards the second.
    mark_ = host->requests().size();
    dirEntries ents;
    ASSERT_EQ(baseList(top, ents), 0);
    readAhead(top, ents);
    ASSERT_TRUE(eventually(readAheadIdle, 30));
    auto batches = sent("lists");
    EXPECT_EQ(askedDirs(batches).size(), 40u);
    size_t most = 0;
    for (auto& r : batches) most = std::max(most, strs(r, "ps").size());
    // 96 KiB past the first block each: three reach the 256 KiB a batch holds.
    if (size > 4096) EXPECT_LE(most, 3u) << pattern();
    else EXPECT_LE(batches.size(), 2u) << pattern();
  }
}

// A depth-first walker that lists each directory as it gets there, the way find does: its
// read-ahead and its own misses share batches, so Vorn is asked a handful of times for a tree
// of hundreds of directories, never once per directory. How the batches split depends on the
// scheduler: usually 4 or 5, on a loaded machine about one per top-level directory.
TEST_F(view, AWalkIsListedInFewBatches) {
  // One top directory, 20 below it and 40 below each of those: 1 + 20 + 800 = 821 directories,
  // which the count after the walk confirms.
  std::map<std::string, std::vector<listEntry>> dirs;
  std::vector<listEntry> top;
  for (int i = 0; i < 20; i++) {
    std::string d = "/t/d" + std::to_string(i);
    top.push_back(entry("d" + std::to_string(i), 1));
    std::vector<listEntry> kids{entry("f")};
    for (int k = 0; k < 40; k++) {
      kids.push_back(entry("s" + std::to_string(k), 1));
      dirs[d + "/s" + std::to_string(k)] = {entry("g"), entry("h")};
    }
    dirs[d] = kids;
  }
  dirs["/t"] = top;
  tree(dirs);
  size_t walked = 0;
  // Each directory is listed, then its children are offered to read-ahead, and then the walk goes
  // down. With the offer made before the descent, the children can already be on their way when
  // the walk gets to them.
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    dirEntries ents;
    ASSERT_EQ(baseList(d, ents), 0) << d;
    walked++;
    readAhead(d, ents);
    for (const dirEntry& e : ents)
      if (e.type == 0040000) walk(joinPath(d, e.name));
  };
  walk("/t");
  ASSERT_TRUE(eventually(readAheadIdle, 30));
  EXPECT_EQ(walked, 821u);
  size_t asked = sent("list").size() + sent("lists").size();
  // One request for the top, one for each of the 20 directories under it, and two to spare.
  EXPECT_LE(asked, 1u + 20 + 2) << pattern();
  for (auto& r : sent("lists")) EXPECT_LE(strs(r, "ps").size(), 512u);
}

// A sidecar name is a dot, a base that is not empty, and one of the suffixes .txt, .pdf or
// .summary.md. One suffix is taken off: ".photo.jpg.pdf.txt" belongs to "photo.jpg.pdf". "..txt"
// fails because nothing is left for the base, and ".txt" because no dot remains for the suffix
// once the leading one is gone.
TEST(viewSidecars, Names) {
  struct row {
    const char* name;
    const char* base;
    const char* suffix;
  } rows[] = {
      {".report.pdf.txt", "report.pdf", ".txt"},
      {".a.summary.md", "a", ".summary.md"},
      {".photo.jpg.summary.md", "photo.jpg", ".summary.md"},
      {".photo.jpg.pdf.txt", "photo.jpg.pdf", ".txt"},
      {".a.pdf", "a", ".pdf"},
      {"..txt", "", ""},
      {".txt", "", ""},
      {".summary.md", "", ""},
      {"a.txt", "", ""},
      {".a", "", ""},
      {"", "", ""},
  };
  for (auto& r : rows) {
    std::string base, suffix;
    // An empty suffix in the table marks a name that is no sidecar; base and suffix are then not
    // checked.
    bool is = *r.suffix != 0;
    EXPECT_EQ(sidecarOf(r.name, base, suffix), is) << r.name;
    EXPECT_EQ(isSidecar(r.name), is) << r.name;
    if (is) {
      EXPECT_EQ(base, r.base);
      EXPECT_EQ(suffix, r.suffix);
    }
  }
}

TEST_F(view, SidecarIndex) {
  tree({{"/sc", {entry("a"), entry(".a.txt"), entry(".a.pdf"), entry(".b.summary.md"), entry(".txt"),
                 entry("..txt")}}});
  using table = std::map<std::string, std::vector<std::string>>;
  // Suffixes stand in the order of the listing. "b" gets an entry although the directory has no
  // such file, since the index is built from the sidecar names alone. ".txt" and "..txt" add
  // nothing.
  table want = {{"a", {".txt", ".pdf"}}, {"b", {".summary.md"}}};
  EXPECT_EQ(sidecarIndex("/sc"), want);   // lists it first
  EXPECT_EQ(sidecarIndex("/sc"), want);
  EXPECT_EQ(sent("list").size(), 1u);
  // The host does not know this directory, and the index of a listing that fails is empty.
  EXPECT_EQ(sidecarIndex("/none"), table{});
}

// Where Vorn promises whole listings, a name a fresh listing lacks is absent without a "stat",
// unless an invalidation named it since; a stale listing, or none, still asks.
TEST_F(view, AWholeListingAnswersForTheNamesItLacks) {
  // Changes what the host says about its listings; the view learns of it through refresh, which
  // sends the "state" request counted below.
  auto promise = [](bool on) {
    {
      std::lock_guard lk(fake.mu);
      fake.replies["state "] = {{"links", false}, {"complete", on}};
    }
    refresh();
  };
  promise(true);
  tree({{"/d", {entry("a")}}, {"/u", {entry("b")}}});
  dirEntries out;
  ASSERT_EQ(baseList("/d", out), 0);
  struct stat st;
  uint32_t type;
  std::string key;
  EXPECT_EQ(baseAttr("/d/none", st, type, key), ENOENT);
  EXPECT_EQ(baseAttr("/d/none", st, type, key), ENOENT);
  EXPECT_EQ(baseAttr("/u/none", st, type, key), ENOENT);   // no listing: asked
  // The single "stat" is for /u/none. The two lookups of /d/none count as spared, since the
  // listing of /d answered them.
  EXPECT_EQ(pattern(), "list=1 stat=1 state=1");
  EXPECT_EQ(reasons(), "spared=2 unlisted=1");
  bool sealed, fixed;
  // Asking for the seal of an absent name uses the same listing and sends nothing either.
  baseSeal("/d/none", sealed, fixed);
  EXPECT_EQ(sent("stat").size(), 1u);
  {
    std::lock_guard lk(fake.mu);
    fake.dirs["/d"].push_back(entry("late"));
  }
  // Tells the view that its listing can no longer speak for this one name. The lookup of "late"
  // therefore asks and finds it, while "none" is still answered from the listing: one more "stat"
  // in all.
  forgetPaths(false, {"/d/late"});   // the listing of /d stays, and lacks it
  EXPECT_EQ(baseAttr("/d/late", st, type, key), 0);
  EXPECT_EQ(baseAttr("/d/none", st, type, key), ENOENT);
  EXPECT_EQ(sent("stat").size(), 2u);
  advance(601s);   // stale: Vorn decides again
  EXPECT_EQ(baseAttr("/d/none", st, type, key), ENOENT);
  EXPECT_EQ(sent("stat").size(), 3u);
  // This also leaves the promise off for the tests that follow: SetUp clears the reply but does
  // not call refresh.
  promise(false);
  ASSERT_EQ(baseList("/d", out), 0);
  EXPECT_EQ(baseAttr("/d/other", st, type, key), ENOENT);
  EXPECT_EQ(sent("stat").size(), 4u);
}

TEST_F(view, SealFromListingOrStat) {
  tree({{"/p", {entry("n"), entry("s", 0, true, true), entry("f", 0, true, false, true), entry("sf", 0, true, true, true),
                entry("bare", 0, false, true, false)}},
        {"/u", {entry("s", 0, true, true), entry("f", 0, true, false, true)}}});
  dirEntries out;
  ASSERT_EQ(baseList("/p", out), 0);
  // A sealed entry counts as fixed too, as /p/s shows, whose entry sets sealed alone. A bare entry
  // costs a "stat" even though its flags came with the listing. The root and the empty path are
  // answered without a request.
  struct row {
    const char* path;
    bool sealed, fixed;
    size_t stats;   // "stat" requests it costs
  } rows[] = {
      {"/p/n", false, false, 0}, {"/p/s", true, true, 0},  {"/p/f", false, true, 0},
      {"/p/sf", true, true, 0},  {"/p/bare", true, true, 1}, {"/u/s", true, true, 1},
      {"/u/f", false, true, 1},  {"/u/none", false, false, 1}, {"/", false, false, 0},
      {"", false, false, 0},
  };
  for (auto& r : rows) {
    size_t before = sent("stat").size();
    bool sealed, fixed;
    baseSeal(r.path, sealed, fixed);
    EXPECT_EQ(sealed, r.sealed) << r.path;
    EXPECT_EQ(fixed, r.fixed) << r.path;
    EXPECT_EQ(baseSealed(r.path), r.sealed) << r.path;
    // baseSeal and baseSealed together may cost one request at most, so the answer of the first,
    // an absent name included, has to serve the second.
    EXPECT_EQ(sent("stat").size(), before + r.stats) << r.path;   // the second answered from the first
  }
  EXPECT_EQ(reasons(), "");   // never counted
  EXPECT_TRUE(listedBare("/p/bare"));   // nor remembered
}

TEST_F(view, OpenPathNeverCreates) {
  std::string dir = test::tempDir("open");
  std::string have = dir + "/have", none = dir + "/none";
  test::writeFile(have, "data");
  // The rows run in order and share one file, so the truncating one comes last. With O_CREAT and
  // O_EXCL in effect, the first row would fail with EEXIST and the second would make the file;
  // O_TRUNC, on the other hand, still works.
  struct row {
    const std::string& path;
    uint32_t flags;
    int err;
    const char* after;   // contents afterwards, or null when it must not exist
  } rows[] = {
      {have, O_RDONLY | O_CREAT | O_EXCL, 0, "data"},
      {none, O_RDWR | O_CREAT, ENOENT, nullptr},
      {have, O_WRONLY | O_TRUNC, 0, ""},
  };
  for (auto& r : rows) {
    ufd fd;
    EXPECT_EQ(openPath(r.path, r.flags, fd), r.err);
    EXPECT_EQ(fd.get() >= 0, r.err == 0);
    if (r.after) EXPECT_EQ(test::readFile(r.path), r.after);
    else EXPECT_NE(::access(r.path.c_str(), F_OK), 0);
  }
  test::removeTree(dir);
}

TEST_F(view, BaseFileRequests) {
  std::string dir = test::tempDir("files");
  test::writeFile(dir + "/back", "contents");
  {
    std::lock_guard lk(fake.mu);
    // Keys are the operation and the path. A path without a reply here gives ENOENT.
    fake.replies = {{"open /f", {{"backing", dir + "/back"}}},
                    {"open /nob", json::object()},
                    {"readlink /l", {{"target", "t/u"}}},
                    {"readlink /e", {{"target", ""}}},
                    {"clone /f", {{"backing", dir + "/copy"}}},
                    {"clone /nob", {{"backing", 5}}}};
  }
  ufd fd;
  // The host names a backing file and the view opens that one, so the read returns the 8 bytes of
  // "contents". The creation flags are dropped on this way too.
  ASSERT_EQ(baseOpen("/f", O_RDONLY | O_CREAT | O_EXCL, fd), 0);
  char buf[16] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 8);
  // An answer without a backing path is reported just like a file that does not exist.
  EXPECT_EQ(baseOpen("/nob", O_RDONLY, fd), ENOENT);
  EXPECT_EQ(baseOpen("/missing", O_RDONLY, fd), ENOENT);
  // An empty link target is a valid answer. A clone reply whose backing is not a string still
  // succeeds, with an empty path, so a caller of baseClone has to look at the path as well as the
  // error.
  struct row {
    const char* op;
    const char* path;
    int err;
    std::string out;
  } rows[] = {
      {"readlink", "/l", 0, "t/u"}, {"readlink", "/e", 0, ""},         {"readlink", "/x", ENOENT, ""},
      {"clone", "/f", 0, dir + "/copy"}, {"clone", "/nob", 0, ""}, {"clone", "/x", ENOENT, ""},
  };
  for (auto& r : rows) {
    std::string out;
    int err = std::string(r.op) == "readlink" ? baseReadlink(r.path, out) : baseClone(r.path, out);
    EXPECT_EQ(err, r.err) << r.op << " " << r.path;
    EXPECT_EQ(out, r.out) << r.op << " " << r.path;
  }
  test::removeTree(dir);
}

TEST(viewFiles, StatLocalKeepsLinks) {
  std::string dir = test::tempDir("stat");
  ASSERT_EQ(::symlink("some/target", (dir + "/l").c_str()), 0);
  struct stat st{};
  // The link points nowhere, so following it would fail. The status is that of the link itself:
  // its size is the 11 characters of "some/target", and the local inode number is reported as 0.
  ASSERT_EQ(statLocal(dir + "/l", st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(st.st_ino, 0u);
  EXPECT_EQ(statLocal(dir + "/none", st), ENOENT);
  test::removeTree(dir);
}

}  // namespace
}  // namespace vorn
