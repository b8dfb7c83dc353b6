// The overlay against a scripted base tree, without FUSE.
#include "overlay.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nodes.h"
#include "overlay_in.h"
#include "rpc.h"
#include "testutil.h"

namespace vorn {
namespace {

using test::json;

// A base tree served over the channel: entries by base path, keys that survive moves, backing
// files with known contents, and clones made into the scratch share.
struct baseEntry {
  uint8_t kind = 0;
  uint32_t mode = 0644;
  bool sealed = false;
  bool fixed = false;
  std::string target;
  std::string key;
  std::string backing;
  double mtime = 1000.25;
};

class fakeBase {
 public:
  explicit fakeBase(std::string dir) : dir_(std::move(dir)) {}

  // Requests for which hold says so stay unanswered until answerHeld or answerOne; the answer
  // is the one of the moment the request came.
  json handle(const json& req) {
    std::lock_guard lk(mu);
    if (hold && hold(req)) {
      json a = replyLocked(req);
      a["id"] = req["id"];
      held.push_back(std::move(a));
      return nullptr;
    }
    return replyLocked(req);
  }
  size_t heldCount() {
    std::lock_guard lk(mu);
    return held.size();
  }
  // Answers every held request, as late as the test likes; holds nothing more.
  void answerHeld() {
    std::vector<json> answers;
    {
      std::lock_guard lk(mu);
      hold = nullptr;
      answers.swap(held);
    }
    for (auto& a : answers) sendAnswer(std::move(a));
  }
  // Answers the oldest held request; false when none is held.
  bool answerOne() {
    json a;
    {
      std::lock_guard lk(mu);
      if (held.empty()) return false;
      a = std::move(held.front());
      held.erase(held.begin());
    }
    sendAnswer(std::move(a));
    return true;
  }
  // An answer as the handler's return would go: "_bin" as the attachment.
  void sendAnswer(json a) {
    std::string bin;
    if (auto it = a.find("_bin"); it != a.end()) {
      bin = it->get<std::string>();
      a.erase(it);
      a["bin"] = bin.size();
    }
    host->send(a, bin);
  }
  // Caller holds mu.
  json replyLocked(const json& req) {
    std::string op = str(req, "op");
    std::string p = str(req, "p");
    if (op == "state") return {{"links", links}};
    if (op == "stat") {
      auto it = ents.find(p);
      if (it == ents.end()) return {{"err", "ENOENT"}};
      return attrJson(it->second);
    }
    if (op == "stats") {
      json rs = json::array();
      for (auto& q : strs(req, "ps")) {
        auto it = ents.find(q);
        rs.push_back(it == ents.end() ? json{{"err", "ENOENT"}} : attrJson(it->second));
      }
      return {{"rs", rs}};
    }
    if (op == "list") {
      auto it = ents.find(p);
      if (it == ents.end()) return {{"err", "ENOENT"}};
      if (it->second.kind != 1) return {{"err", "ENOTDIR"}};
      return {{"_bin", listing(p)}};
    }
    if (op == "lists") {
      std::string bin;
      for (auto& q : strs(req, "ps")) {
        auto it = ents.find(q);
        bool ok = it != ents.end() && it->second.kind == 1;
        appendListingBlock(bin, q, ok ? 0 : 1, ok ? listing(q) : "");
      }
      return {{"multi", true}, {"_bin", bin}};
    }
    if (op == "open") {
      auto it = ents.find(p);
      if (it == ents.end()) return {{"err", "ENOENT"}};
      return {{"backing", it->second.backing}};
    }
    if (op == "readlink") {
      auto it = ents.find(p);
      if (it == ents.end() || it->second.kind != 2) return {{"err", "EINVAL"}};
      return {{"target", it->second.target}};
    }
    if (op == "clone") {
      auto it = ents.find(p);
      if (it == ents.end()) return {{"err", "ENOENT"}};
      clones[p]++;
      std::string copy = scratch + "/clone-" + std::to_string(++seq_);
      test::writeFile(copy, test::readFile(it->second.backing));
      return {{"backing", copy}};
    }
    if (op == "where") {
      std::string k = str(req, "k");
      for (auto& [path, e] : ents)
        if (e.key == k) return {{"p", path}};
      return {{"p", ""}};
    }
    return json::object();
  }

  // Adds an entry; files get a backing file holding "base:" + path.
  void add(const std::string& path, uint8_t kind, baseEntry e = {}) {
    std::lock_guard lk(mu);
    e.kind = kind;
    e.key = "K" + std::to_string(++seq_);
    if (kind == 0) {
      e.backing = dir_ + "/b" + std::to_string(seq_);
      test::writeFile(e.backing, "base:" + path);
    }
    ents[path] = e;
  }
  void file(const std::string& path, baseEntry e = {}) { add(path, 0, e); }
  void dir(const std::string& path, baseEntry e = {}) { e.mode = 0755; add(path, 1, e); }

  // Vorn moves an entry and everything below it; keys stay.
  void move(const std::string& from, const std::string& to) {
    std::lock_guard lk(mu);
    std::map<std::string, baseEntry> next;
    for (auto& [path, e] : ents) {
      if (path == from) next[to] = e;
      else if (path.starts_with(from + "/")) next[to + path.substr(from.size())] = e;
      else next[path] = e;
    }
    ents = std::move(next);
  }

  std::string keyOfPath(const std::string& path) {
    std::lock_guard lk(mu);
    return ents.count(path) ? ents[path].key : "";
  }

  void reset() {
    std::lock_guard lk(mu);
    ents.clear();
    clones.clear();
    hold = nullptr;
    held.clear();
    links = true;
    baseEntry root;
    root.kind = 1;
    root.mode = 0755;
    root.key = "ROOT";
    ents["/"] = root;
  }

  std::mutex mu;
  std::function<bool(const json&)> hold;   // under mu
  std::vector<json> held;                  // under mu: the answers, ids set
  test::scriptedHost* host = nullptr;
  std::map<std::string, baseEntry> ents;   // under mu
  std::map<std::string, int> clones;       // under mu
  bool links = true;                       // under mu

 private:
  json attrJson(const baseEntry& e) {
    json j = {{"kind", kindName(e.kind)}, {"mode", e.mode}, {"size", 7}, {"mtime", e.mtime},
              {"k", e.key}, {"backing", e.backing}};
    if (e.sealed) j["sealed"] = true;
    if (e.fixed) j["fixed"] = true;
    return j;
  }
  std::string listing(const std::string& d) {
    std::string bin;
    for (auto& [path, e] : ents) {
      if (path == "/" || dirOf(path) != d) continue;
      listEntry le;
      le.name = nameOf(path);
      le.a = attrOf(attrJson(e));
      le.a.has = true;
      appendListEntry(bin, le);
    }
    return bin;
  }
  std::string dir_;
  uint64_t seq_ = 0;
};

fakeBase* base = nullptr;

baseEntry fixedEntry() {
  baseEntry e;
  e.fixed = true;
  return e;
}
baseEntry sealedEntry() {
  baseEntry e;
  e.sealed = true;
  return e;
}
baseEntry linkTo(const std::string& target) {
  baseEntry e;
  e.target = target;
  return e;
}

change sizeTo(uint64_t n) {
  change c;
  c.size = n;
  return c;
}
change modeTo(uint32_t m) {
  change c;
  c.mode = m;
  return c;
}
change modeAndTime(uint32_t m, double t) {
  change c;
  c.mode = m;
  c.mtime = t;
  return c;
}

// The channel and its peer live for the whole program: the reader ends the process when the
// peer goes away.
class baseEnv : public testing::Environment {
 public:
  void SetUp() override {
    std::string dir = test::tempDir("overlay");
    scratch = dir + "/scratch";
    ::mkdir(scratch.c_str(), 0755);
    base = new fakeBase(dir);
    auto* host = new test::scriptedHost(dir + "/host.sock", [](const json& r) { return base->handle(r); });
    base->host = host;
    std::unique_ptr<rpc> link;
    ASSERT_EQ(dial(host->path(), link, push), 0);
    hostLink = link.release();   // never destroyed: its reader runs until the process ends
    refresh();
  }
};

// Each test starts with a fresh overlay over a fresh base tree:
//   /d: a, .a.txt, .a.pdf, c      /e (empty)      /s: .x.txt (sidecar only)
//   /f fixed: x, y                /sealed.txt sealed      /l -> /d/a      /n: m, .m.txt
class Overlay : public testing::Test {
 protected:
  void SetUp() override {
    base->reset();
    base->dir("/d");
    base->file("/d/a");
    base->file("/d/.a.txt");
    base->file("/d/.a.pdf");
    base->file("/d/c");
    base->dir("/e");
    base->dir("/s");
    base->file("/s/.x.txt");
    base->dir("/f", fixedEntry());
    base->file("/f/x");
    base->file("/f/y");
    base->file("/sealed.txt", sealedEntry());
    base->add("/l", 2, linkTo("/d/a"));
    base->dir("/n");
    base->file("/n/m");
    base->file("/n/.m.txt");
    fresh();
  }

  static void fresh() {
    {
      std::lock_guard lk(overlay.mu);
      overlay.tree = newRoot();
    }
    forgetListed();
  }

  static std::vector<std::string> names(const std::string& path, int* err = nullptr) {
    dirEntries out;
    int e = list(path, out);
    if (err) *err = e;
    std::vector<std::string> r;
    for (auto& x : out) r.push_back(x.name);
    return r;
  }

  static found lookup(const std::string& path) {
    std::lock_guard lk(overlay.mu);
    return find(path);
  }

  static onode* node(const std::string& path) { return lookup(path).n; }

  // What a reset would drop now.
  static std::set<std::string> noted() {
    std::lock_guard lk(overlay.mu);
    std::vector<std::string> paths = changedPaths(overlay.tree);
    return {paths.begin(), paths.end()};
  }

  static int clones(const std::string& path) {
    std::lock_guard lk(base->mu);
    return base->clones[path];
  }

  static uint32_t modeAt(const std::string& path, int* err = nullptr) {
    struct stat st{};
    uint32_t type = 0;
    int e = attr(path, st, type);
    if (err) *err = e;
    return e ? 0 : st.st_mode;
  }

  static int openFor(const std::string& path, int flags) {
    ufd fd;
    return open(path, flags, fd);
  }

  static void setLinks(bool on) {
    {
      std::lock_guard lk(base->mu);
      base->links = on;
    }
    refresh();
  }

  static std::string contents(const std::string& path) {
    ufd fd;
    if (open(path, O_RDONLY, fd)) return "<err>";
    char buf[256];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    return n < 0 ? "<err>" : std::string(buf, n);
  }
};

TEST(OverlayPaths, Parts) {
  struct {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"//a//b/", {"a", "b"}}, {"/a/b/", {"a", "b"}}, {"/", {}},          {"", {}},
      {"///", {}},             {"/./..", {".", ".."}}, {"a", {"a"}},
  };
  for (auto& c : cases) EXPECT_EQ(parts(c.path), c.want) << c.path;
  EXPECT_EQ(dirPart("/a/b/"), "/a");
  EXPECT_EQ(lastPart("/a/b/"), "b");
  EXPECT_EQ(dirPart("/a"), "/");
}

TEST(OverlayPaths, RandomID) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string id = randomID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); j++) {
      if (j == 8 || j == 13 || j == 18 || j == 23) EXPECT_EQ(id[j], '-') << id;
      else EXPECT_TRUE(isdigit(id[j]) || (id[j] >= 'A' && id[j] <= 'F')) << id;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Lookup through a tree where base file /d/a was renamed to /d/b, /n/m removed, and a directory
// and a file made in the overlay.
TEST_F(Overlay, FindAfterChanges) {
  ASSERT_EQ(rename("/d/a", "/d/b", 0), 0);
  ASSERT_EQ(remove("/n/m", false), 0);
  ASSERT_EQ(mkdir("/d/new", 0755), 0);
  std::string local;
  ASSERT_EQ(create("/d/made", 0644, false, local), 0);
  struct {
    std::string path;
    bool node, gone;
    std::string base;
  } cases[] = {
      {"/", true, false, ""},
      {"/x", false, false, "/x"},
      {"/d/c", false, false, "/d/c"},
      {"/d/b", true, false, ""},
      {"/d/.b.txt", false, false, "/d/.a.txt"},   // the moved owner's sidecar
      {"/d/.b.pdf", false, false, "/d/.a.pdf"},
      {"/d/.a.txt", false, true, ""},             // its owner is hidden
      {"/d/a", false, true, ""},
      {"/d/b/x", false, true, ""},                // below a file
      {"/d/new/x", false, true, ""},              // below a directory made here
      {"/d/.new.txt", false, true, ""},           // sidecar of a directory
      {"/d/.made.txt", false, true, ""},          // sidecar of a file made here
      {"/n/m", false, true, ""},
      {"/n/m/deeper", false, true, ""},
      {"/e/z/w", false, false, "/e/z/w"},
  };
  for (auto& c : cases) {
    found f = lookup(c.path);
    EXPECT_EQ(f.n != nullptr, c.node) << c.path;
    EXPECT_EQ(f.gone, c.gone) << c.path;
    EXPECT_EQ(f.base, c.base) << c.path;
  }
  EXPECT_EQ(contents("/d/.b.txt"), "base:/d/.a.txt");
  EXPECT_EQ(contents("/d/b"), "base:/d/a");
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"c", ".b.pdf", ".b.txt", "b", "made", "new"}));
  EXPECT_EQ(mkdir("/d/.b.txt", 0755), EEXIST);   // the moved owner's sidecar holds the name
  EXPECT_EQ(mkdir("/n/.m.txt", 0755), 0);        // its removed owner's sidecar does not
  int err = 0;
  modeAt("/n/m/deeper", &err);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(Overlay, ExplicitAndProtection) {
  // Inside a work, as every caller asks: Vorn answers with the lock let go.
  (void)withTree([] {
    onode* n = nullptr;
    EXPECT_EQ(makeExplicit("/d/c/x", n), ENOTDIR);
    EXPECT_EQ(makeExplicit("/nothing/x", n), ENOENT);   // Vorn's answer
    EXPECT_EQ(makeExplicit("/", n), 0);
    EXPECT_EQ(n, &overlay.tree);
    EXPECT_FALSE(sealed("/"));
    EXPECT_FALSE(fixedContents("/"));
    EXPECT_TRUE(sealed("/sealed.txt"));
    EXPECT_TRUE(fixedContents("/sealed.txt"));   // sealed implies fixed for base entries
    EXPECT_FALSE(sealed("/f"));
    EXPECT_TRUE(fixedContents("/f"));
    EXPECT_TRUE(sealedIn("/f/x"));
    EXPECT_FALSE(sealed("/f/x"));
    EXPECT_EQ(makeExplicit("/f/x", n), 0);        // children of a fixed directory: both flags
    if (!n) return 0;
    EXPECT_TRUE(n->sealed && n->fixed);
    EXPECT_EQ(n->fromKey, base->keyOfPath("/f"));
    EXPECT_EQ(n->key, base->keyOfPath("/f/x"));
    EXPECT_EQ(keyOf(overlay.tree), "ROOT");
    EXPECT_EQ(makeExplicit("/n/m", n), 0);
    detach(*n->parent, "m", shadowOf(*n->parent, "m"));
    EXPECT_EQ(makeExplicit("/n/m/x", n), ENOENT);   // through a hidden name
    EXPECT_FALSE(sealed("/n/m"));                     // gone
    return 0;
  });
}

// A file of a fixed directory can be opened for writing once; the node that makes is sealed.
TEST_F(Overlay, FixedDirectoryChildSealedAfterFirstWrite) {
  EXPECT_EQ(remove("/f/x", false), EPERM);
  std::string local;
  EXPECT_EQ(create("/f/new", 0644, false, local), EPERM);
  EXPECT_EQ(openFor("/f/x", O_WRONLY), 0);
  EXPECT_EQ(clones("/f/x"), 1);
  struct {
    const char* what;
    std::function<int()> op;
    int want;
  } cases[] = {
      {"open again", [] { return openFor("/f/x", O_RDWR); }, EPERM},
      {"truncate", [] { return setattr("/f/x", sizeTo(0)); }, EPERM},
      {"chmod", [] { return setattr("/f/x", modeTo(0600)); }, EPERM},
      {"user xattr", [] { return setxattr("/f/x", "user.a", "v"); }, EPERM},
      {"vorn xattr", [] { return setxattr("/f/x", "user.vorn.tag", "v"); }, 0},
      {"remove vorn xattr", [] { return removexattr("/f/x", "user.vorn.tag"); }, 0},
      {"rename", [] { return rename("/f/x", "/e/x", 0); }, EPERM},
      {"read", [] { return openFor("/f/x", O_RDONLY); }, 0},
      {"other child, first write", [] { return openFor("/f/y", O_WRONLY | O_TRUNC); }, 0},
      {"other child, second write", [] { return openFor("/f/y", O_WRONLY); }, EPERM},
  };
  for (auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.what;
}

TEST_F(Overlay, CopyUpOnce) {
  ufd fd;
  ASSERT_EQ(open("/d/c", O_WRONLY | O_TRUNC, fd), 0);
  ASSERT_EQ(::write(fd.get(), "mine", 4), 4);
  fd.reset();
  std::string local, again;
  ASSERT_EQ(create("/d/c", 0644, false, local), 0);   // an existing file: its own copy
  ASSERT_EQ(setattr("/d/c", sizeTo(3)), 0);
  ASSERT_EQ(open("/d/c", O_RDWR, fd), 0);
  {
    std::lock_guard lk(overlay.mu);
    ASSERT_EQ(writable("/d/c", again), 0);
  }
  EXPECT_EQ(local, again);
  EXPECT_EQ(clones("/d/c"), 1);
  EXPECT_EQ(contents("/d/c"), "min");
  EXPECT_EQ(test::readFile(local), "min");
  std::string other;
  EXPECT_EQ(create("/d/c", 0644, true, other), EEXIST);
  EXPECT_EQ(create("/d", 0644, false, other), EISDIR);
}

TEST_F(Overlay, ModeRules) {
  ASSERT_EQ(mkdir("/e/open", 0755), 0);
  ASSERT_EQ(mkdir("/e/private", 0700), 0);
  EXPECT_EQ(names("/e"), (std::vector<std::string>{"open", "private"}));
  std::string ro, rw, exe, priv;
  ASSERT_EQ(create("/e/ro", 0444, false, ro), 0);
  ASSERT_EQ(create("/e/rw", 0644, false, rw), 0);
  ASSERT_EQ(create("/e/exe", 0755, false, exe), 0);
  ASSERT_EQ(create("/e/priv", 0600, false, priv), 0);
  struct stat st{};
  ASSERT_EQ(::stat(ro.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);   // the local file itself stays writable
  EXPECT_EQ(ro.rfind(scratch + "/", 0), 0u);
  ASSERT_EQ(::stat(rw.c_str(), &st), 0);
  uint32_t rwLocal = st.st_mode;
  struct {
    std::string path;
    uint32_t mode;
    bool modeSet;
  } cases[] = {
      {"/e/open", 0040755, false},
      {"/e/private", 0040700, true},
      {"/e/ro", 0100444, true},
      {"/e/rw", rwLocal, false},
      {"/e/exe", 0100755, true},
      {"/e/priv", 0100600, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(modeAt(c.path), c.mode) << c.path;
    EXPECT_EQ(node(c.path)->modeSet, c.modeSet) << c.path;
  }
  // A mode set on a base file survives its copy-up; the copy stays owner-writable.
  ASSERT_EQ(setattr("/d/c", modeTo(0400)), 0);
  EXPECT_EQ(modeAt("/d/c"), 0100400u);
  ASSERT_EQ(openFor("/d/c", O_WRONLY), 0);   // sealing is Vorn's, not the mode's
  EXPECT_EQ(modeAt("/d/c"), 0100400u);
  ASSERT_EQ(setattr("/d/c", modeAndTime(0444, 1234.5)), 0);
  ASSERT_EQ(::stat(node("/d/c")->backing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(names("/e"), (std::vector<std::string>{"exe", "open", "priv", "private", "ro", "rw"}));   // not a stale cache
  ASSERT_EQ(remove("/e/private", true), 0);
  EXPECT_EQ(names("/e"), (std::vector<std::string>{"exe", "open", "priv", "ro", "rw"}));
  EXPECT_EQ(mkdir("/e/open", 0755), EEXIST);
  EXPECT_EQ(mkdir("/d/c", 0755), EEXIST);
  EXPECT_EQ(mkdir("/", 0755), EEXIST);
  EXPECT_EQ(mkdir("/f/new", 0755), EPERM);
  EXPECT_EQ(mkdir("/d/c/x", 0755), ENOTDIR);
}

// Each case runs on a fresh overlay; the first failing check decides.
TEST_F(Overlay, RenameCheckOrder) {
  struct {
    const char* what;
    std::function<void()> setup;
    std::string from, to;
    unsigned flags;
    int want;
  } cases[] = {
      {"sealed source beats exchange", nullptr, "/sealed.txt", "/e/x", RENAME_EXCHANGE, EPERM},
      {"into a fixed directory", nullptr, "/d/c", "/f/c", 0, EPERM},
      {"out of a fixed directory", nullptr, "/f/x", "/e/x", 0, EPERM},
      {"exchange", nullptr, "/d/c", "/e/c", RENAME_EXCHANGE, EINVAL},
      {"exchange beats root", nullptr, "/", "/e/x", RENAME_EXCHANGE, EINVAL},
      {"root", nullptr, "/", "/e/x", 0, EBUSY},
      {"sidecar", nullptr, "/d/.a.txt", "/e/x", 0, EPERM},
      {"missing source", nullptr, "/d/zz", "/e/x", 0, ENOENT},
      {"missing source beats same name", nullptr, "/d/zz", "/d/zz", 0, ENOENT},
      {"onto itself", nullptr, "/d/c", "/d/c", 0, 0},
      {"missing target directory", nullptr, "/d/c", "/zz/c", 0, ENOENT},
      {"target directory is a file", nullptr, "/d/c", "/d/a/c", 0, ENOTDIR},
      {"into itself", nullptr, "/d", "/d/sub", 0, EINVAL},
      {"into own subtree", [] { ASSERT_EQ(mkdir("/d/sub", 0755), 0); }, "/d", "/d/sub/x", 0, EINVAL},
      {"noreplace", nullptr, "/d/c", "/d/a", RENAME_NOREPLACE, EEXIST},
      {"directory onto a file", nullptr, "/e", "/d/c", 0, ENOTDIR},
      {"directory onto one with only sidecars", nullptr, "/e", "/s", 0, ENOTEMPTY},
      {"directory onto a full one", nullptr, "/e", "/n", 0, ENOTEMPTY},
      {"file onto a directory", nullptr, "/d/c", "/e", 0, EISDIR},
      {"onto the root", nullptr, "/d/c", "/", 0, EBUSY},
      {"another spelling of itself", nullptr, "/d/c", "//d/c/", 0, 0},
      {"file over file", nullptr, "/d/c", "/d/a", 0, 0},
      {"directory onto an empty one", [] { ASSERT_EQ(mkdir("/d/empty", 0755), 0); }, "/n", "/d/empty", 0, 0},
  };
  for (auto& c : cases) {
    SetUp();
    if (c.setup) c.setup();
    std::set<std::string> before = noted();
    EXPECT_EQ(rename(c.from, c.to, c.flags), c.want) << c.what;
    if (c.want != 0 || c.from == c.to || c.to == "//d/c/") {
      EXPECT_EQ(noted(), before) << c.what;
    } else {
      EXPECT_TRUE(noted().contains(c.from) && noted().contains(c.to)) << c.what;
    }
  }
  // The replaced file's name stays hidden, and so do its sidecars.
  SetUp();
  ASSERT_EQ(rename("/d/c", "/d/a", 0), 0);
  EXPECT_EQ(contents("/d/a"), "base:/d/c");
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(contents("/d/c"), "<err>");
}

TEST_F(Overlay, MovedAwayAndRemovedLeavesNoTrace) {
  std::string key = base->keyOfPath("/d/a");
  ASSERT_EQ(rename("/d/a", "/d/b", 0), 0);
  ASSERT_EQ(remove("/d/b", false), 0);
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"c"}));
  std::lock_guard lk(overlay.mu);
  onode* d = find("/d").n;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->gone, (std::set<std::string>{"a"}));
  EXPECT_EQ(d->goneKey, (std::map<std::string, std::string>{{"a", key}}));
  EXPECT_TRUE(d->kids.empty());
  EXPECT_TRUE(find("/d/b").gone == false && find("/d/b").base == "/d/b");
}

TEST_F(Overlay, Removal) {
  struct {
    const char* what;
    std::string path;
    bool dir;
    int want;
  } cases[] = {
      {"root as directory", "/", true, EBUSY},
      {"root as file", "/", false, EBUSY},
      {"sealed", "/sealed.txt", false, EPERM},
      {"in a fixed directory", "/f/x", false, EPERM},
      {"sidecar", "/d/.a.txt", false, 0},
      {"missing", "/d/zz", false, ENOENT},
      {"missing parent", "/zz/a", false, ENOENT},
      {"file as directory", "/d/c", true, ENOTDIR},
      {"directory as file", "/e", false, EISDIR},
      {"full directory", "/n", true, ENOTEMPTY},
      {"directory with only sidecars", "/s", true, 0},
      {"empty directory", "/e", true, 0},
      {"file", "/d/c", false, 0},
  };
  for (auto& c : cases) {
    SetUp();
    EXPECT_EQ(remove(c.path, c.dir), c.want) << c.what;
  }
  SetUp();
  ASSERT_EQ(remove("/d/.a.txt", false), 0);
  EXPECT_EQ(names("/d"), (std::vector<std::string>{".a.pdf", ".a.txt", "a", "c"}));
  EXPECT_TRUE(noted().empty());
  ASSERT_EQ(remove("/d/a", false), 0);
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(remove("/d/.a.txt", false), ENOENT);   // went with its owner
}

TEST_F(Overlay, Sidecars) {
  std::string local;
  EXPECT_EQ(create("/d/.a.txt", 0644, false, local), EROFS);
  EXPECT_EQ(create("/d/.a.txt", 0644, true, local), EEXIST);
  EXPECT_EQ(openFor("/d/.a.txt", O_WRONLY), EROFS);
  EXPECT_EQ(openFor("/d/.a.txt", O_RDONLY | O_TRUNC), EROFS);
  EXPECT_EQ(contents("/d/.a.txt"), "base:/d/.a.txt");
  EXPECT_EQ(setattr("/d/.a.txt", sizeTo(0)), EROFS);
  // Once the owner is gone, the name is an ordinary one again, for good.
  SetUp();
  ASSERT_EQ(remove("/d/a", false), 0);
  ASSERT_EQ(create("/d/.a.txt", 0644, true, local), 0);
  EXPECT_EQ(openFor("/d/.a.txt", O_WRONLY), 0);
  EXPECT_EQ(setattr("/d/.a.txt", sizeTo(0)), 0);
  ASSERT_EQ(remove("/d/.a.txt", false), 0);
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"c"}));
}

TEST_F(Overlay, ReadsOfNodes) {
  std::string target, value;
  std::vector<std::string> xs;
  EXPECT_EQ(readlink("/l", target), 0);
  EXPECT_EQ(target, "/d/a");
  EXPECT_EQ(readlink("/d/c", target), EINVAL);
  ASSERT_EQ(symlink("/e/link", ""), 0);
  EXPECT_EQ(readlink("/e/link", target), 0);
  EXPECT_EQ(target, "");
  EXPECT_EQ(modeAt("/e/link"), 0120777u);
  // A base link that was only moved keeps its target and its attributes.
  ASSERT_EQ(rename("/l", "/e/l2", 0), 0);
  EXPECT_EQ(readlink("/e/l2", target), 0);
  EXPECT_EQ(target, "/d/a");
  struct stat st{};
  uint32_t type = 0;
  ASSERT_EQ(attr("/e/l2", st, type), 0);
  EXPECT_EQ(type, 0120000u);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  EXPECT_EQ(getxattr("/d/c", "user.a", value), ENODATA);
  EXPECT_EQ(listxattr("/d/c", xs), 0);
  EXPECT_TRUE(xs.empty());
  EXPECT_EQ(setxattr("/d/c", "user.b", "2"), 0);
  EXPECT_EQ(setxattr("/d/c", "user.a", "1"), 0);
  EXPECT_EQ(setxattr("/d/c", "trusted.a", "1"), EOPNOTSUPP);
  EXPECT_EQ(setxattr("/sealed.txt", "user.a", "1"), EPERM);
  EXPECT_EQ(setxattr("/sealed.txt", "user.vorn.a", "1"), 0);
  EXPECT_EQ(getxattr("/d/c", "user.a", value), 0);
  EXPECT_EQ(value, "1");
  EXPECT_EQ(listxattr("/d/c", xs), 0);
  EXPECT_EQ(xs, (std::vector<std::string>{"user.a", "user.b"}));
  EXPECT_EQ(removexattr("/d/c", "user.zz"), ENODATA);
  EXPECT_EQ(removexattr("/d/c", "user.a"), 0);
  EXPECT_EQ(getxattr("/n/m/zz", "user.a", value), ENODATA);
  ASSERT_EQ(remove("/n/m", false), 0);
  EXPECT_EQ(getxattr("/n/m", "user.a", value), ENOENT);
  EXPECT_EQ(listxattr("/n/m", xs), ENOENT);

  EXPECT_EQ(openFor("/d", O_WRONLY), EISDIR);
  EXPECT_EQ(openFor("/sealed.txt", O_WRONLY), EPERM);
  std::string b;
  EXPECT_TRUE(basePathOf("/e/x/y", b));
  EXPECT_EQ(b, "/e/x/y");
  EXPECT_FALSE(basePathOf("/d/c/x", b));   // below a file
  EXPECT_FALSE(basePathOf("/d/c", b));   // a node now
  EXPECT_FALSE(basePathOf("/", b));

  setLinks(false);
  EXPECT_EQ(symlink("/e/nope", "x"), EPERM);
  setLinks(true);
  EXPECT_EQ(symlink("/e/nope", "x"), 0);
  EXPECT_EQ(symlink("/e/nope", "x"), EEXIST);
  EXPECT_EQ(symlink("/f/nope", "x"), EPERM);
}

// Vorn moved /a to /b: the node's subtree is rebased, unrelated bases are left alone.
TEST_F(Overlay, FollowRewritesSubtree) {
  base->dir("/a");
  base->file("/a/x");
  base->dir("/a/sub");
  base->file("/a/sub/y");
  base->dir("/ab");
  base->file("/ab/z");
  fresh();
  ASSERT_EQ(setxattr("/a/x", "user.t", "1"), 0);
  ASSERT_EQ(setxattr("/a/sub/y", "user.t", "1"), 0);
  ASSERT_EQ(rename("/ab/z", "/a/z", 0), 0);
  base->move("/a", "/b");
  forgetListed();
  EXPECT_EQ(names("/a"), (std::vector<std::string>{"sub", "x", "z"}));
  std::map<std::string, std::string> want = {
      {"/a", "/b"}, {"/a/x", "/b/x"}, {"/a/sub", "/b/sub"}, {"/a/sub/y", "/b/sub/y"}, {"/a/z", "/ab/z"}};
  for (auto& [path, b] : want) EXPECT_EQ(node(path)->base, b) << path;
  EXPECT_EQ(contents("/a/sub/y"), "base:/a/sub/y");   // contents stay with the key's file
  // The base has no /a any more: a reset must drop it as well as what changed below it.
  EXPECT_TRUE(noted().count("/a/x") && noted().count("/a"));

  // A node that Vorn cannot place: a file is gone, a directory shows the fixed record.
  base->dir("/q");
  base->file("/q/f");
  ASSERT_EQ(setxattr("/q", "user.t", "1"), 0);
  ASSERT_EQ(setxattr("/q/f", "user.t", "1"), 0);
  {
    std::lock_guard lk(base->mu);
    base->ents.erase("/q");
    base->ents.erase("/q/f");
  }
  forgetListed();
  int err = 0;
  modeAt("/q/f", &err);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(modeAt("/q"), 0040755u);
  EXPECT_EQ(names("/q"), (std::vector<std::string>{"f"}));
}

// Nodes and tree agree: every child names its parent and its own name, sorted matches kids.
void checkTree(const onode& n, int depth = 0) {
  ASSERT_LT(depth, 64);
  if (!n.sorted.empty()) {
    std::vector<std::string> keys;
    for (auto& [name, kid] : n.kids) keys.push_back(name);
    EXPECT_EQ(n.sorted, keys);
  }
  for (auto& [name, kid] : n.kids) {
    EXPECT_EQ(kid->name, name);
    EXPECT_EQ(kid->parent, &n);
    EXPECT_TRUE(n.kind == 1);
    checkTree(*kid, depth + 1);
  }
}

TEST_F(Overlay, ConcurrentChangesAndReads) {
  constexpr int threads = 6, rounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([t, &failures] {
      std::string own = "/e/t" + std::to_string(t);
      if (mkdir(own, 0755)) failures++;
      for (int i = 0; i < rounds; i++) {
        std::string a = own + "/f" + std::to_string(i % 5), b = "/e/shared" + std::to_string(i % 3);
        std::string local;
        (void)create(a, 0644, false, local);
        (void)rename(a, b, 0);               // races with the others over shared names
        (void)rename(b, own + "/back", 0);
        (void)setattr(own + "/back", modeTo(0600));
        (void)setxattr("/d/a", "user.t" + std::to_string(t), "v");
        (void)remove(own + "/back", false);
        dirEntries out;
        (void)list("/e", out);
        (void)list(own, out);
        (void)list("/d", out);
        struct stat st{};
        uint32_t type;
        (void)attr(b, st, type);
        (void)attr("/d/a", st, type);
        if (i % 10 == 0) {
          (void)openFor("/d/c", O_RDWR);
          (void)rename("/d/c", "/d/c2", 0);
          (void)rename("/d/c2", "/d/c", 0);
        }
      }
      // Leave each own directory empty so the end state is known.
      dirEntries out;
      if (list(own, out)) failures++;
      for (auto& e : out)
        if (remove(joinPath(own, e.name), e.type == 0040000)) failures++;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures, 0);
  {
    std::lock_guard lk(overlay.mu);
    checkTree(overlay.tree);
  }
  std::vector<std::string> e = names("/e");
  for (int t = 0; t < threads; t++) {
    EXPECT_TRUE(std::count(e.begin(), e.end(), "t" + std::to_string(t))) << t;
    EXPECT_TRUE(names("/e/t" + std::to_string(t)).empty()) << t;
  }
  for (auto& name : e) EXPECT_TRUE(name.starts_with("t") || name.starts_with("shared")) << name;
  EXPECT_LE(clones("/d/c"), 1);
  EXPECT_NE(node("/d/c"), nullptr);
  std::vector<std::string> xs;
  EXPECT_EQ(listxattr("/d/a", xs), 0);
  EXPECT_EQ(xs.size(), static_cast<size_t>(threads));
}

// The calling thread's wait for Vorn gives up once *flag is set.
void giveUpOn(std::atomic<bool>* flag) {
  thisWait().cancelled = [](void* f) { return static_cast<std::atomic<bool>*>(f)->load(); };
  thisWait().arg = flag;
}

TEST_F(Overlay, NoLockIsHeldWhileVornAnswers) {
  base->dir("/p");
  for (int i = 0; i < 10; i++) base->file("/p/f" + std::to_string(i));
  struct stat st;
  uint32_t type;
  ASSERT_EQ(mkdir("/d/made", 0755), 0);   // a node whose attributes need no Vorn
  {
    std::lock_guard lk(base->mu);
    base->hold = [](const json& r) { return str(r, "op") == "clone" || str(r, "op") == "open"; };
  }

  // Two copy-ups of one file and ten first opens of ten files, all waiting for Vorn at once.
  std::vector<std::thread> ts;
  std::vector<int> errs(12, -1);
  std::vector<std::string> locals(2);
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&, i] {
      ufd fd;
      errs[i] = open("/d/a", O_RDWR, fd, &locals[i]);
    });
  for (int i = 0; i < 10; i++)
    ts.emplace_back([&, i] {
      ufd fd;
      errs[2 + i] = open("/p/f" + std::to_string(i), O_RDONLY, fd);
    });
  ASSERT_TRUE(test::eventually([] { return base->heldCount() == 11; })) << base->heldCount();
  // Meanwhile the tree answers everyone whose answer needs no Vorn, and takes changes.
  EXPECT_EQ(attr("/d/made", st, type), 0);
  EXPECT_EQ(mkdir("/d/made/x", 0755), 0);
  EXPECT_EQ(rename("/d/made/x", "/d/made/y", 0), 0);
  EXPECT_EQ(base->heldCount(), 11u);   // the second copy-up of /d/a waits for the first

  base->answerHeld();
  for (auto& t : ts) t.join();
  for (int e : errs) EXPECT_EQ(e, 0);
  EXPECT_EQ(clones("/d/a"), 1);
  EXPECT_EQ(locals[0], locals[1]);
  EXPECT_FALSE(locals[0].empty());
  EXPECT_EQ(attr("/d/made/y", st, type), 0);
}

TEST_F(Overlay, AWaitForVornEndsWhenTheCallerGivesUp) {
  struct row {
    const char* op;   // held
    std::function<int()> call;
    std::function<void()> unchanged;
  } rows[] = {
      {"open", [] { ufd fd; return open("/d/c", O_RDONLY, fd); }, [] {}},
      {"clone", [] { ufd fd; return open("/d/c", O_WRONLY, fd); },
       [] {
         std::string own;
         EXPECT_EQ(ownFile("/d/c", own), 0);
         EXPECT_EQ(own, "");
       }},
      {"stat", [] { return rename("/d/a", "/e/moved", 0); },
       [] {
         std::vector<std::string> e = names("/e");
         EXPECT_TRUE(e.empty());
       }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.op);
    SetUp();
    {
      std::lock_guard lk(base->mu);
      std::string op = r.op;
      base->hold = [op](const json& q) { return str(q, "op") == op; };
    }
    std::atomic<bool> gone{false};
    int err = -1;
    std::thread t([&] {
      giveUpOn(&gone);
      err = r.call();
      thisWait().cancelled = nullptr;
    });
    ASSERT_TRUE(test::eventually([] { return base->heldCount() >= 1; }));
    gone = true;
    t.join();
    EXPECT_EQ(err, EINTR);
    r.unchanged();
    base->answerHeld();   // late: nobody is waiting for it any more
    EXPECT_EQ(r.call(), 0);
  }
}

TEST_F(Overlay, WorkRedoneWhenTheTreeChangedWhileVornAnswered) {
  // The rename waits for Vorn's word on /n/m while another request removes its target's
  // neighbour and makes the target's directory: the rename still lands whole.
  {
    std::lock_guard lk(base->mu);
    base->hold = [](const json& q) { return str(q, "op") == "stat" && str(q, "p") == "/n/m"; };
  }
  int err = -1;
  std::thread t([&] { err = rename("/n/m", "/d/m2", 0); });
  ASSERT_TRUE(test::eventually([] { return base->heldCount() == 1; }));
  EXPECT_EQ(remove("/d/c", false), 0);
  EXPECT_EQ(mkdir("/d/sub", 0755), 0);
  base->answerHeld();
  t.join();
  EXPECT_EQ(err, 0);
  std::vector<std::string> d = names("/d"), n = names("/n");
  for (const char* want : {"a", "m2", "sub"}) EXPECT_TRUE(std::count(d.begin(), d.end(), want)) << want;
  EXPECT_FALSE(std::count(d.begin(), d.end(), "c"));
  EXPECT_FALSE(std::count(n.begin(), n.end(), "m"));
  std::lock_guard lk(overlay.mu);
  checkTree(overlay.tree);
}

// Vorn tells of base entries that came or changed, as its push would.
void invalEntries(const std::vector<std::string>& entries) {
  msg m;
  m.j = {{"push", "inval"}, {"entries", entries}};
  push("inval", std::move(m));
}

// Whether another call could take the tree within a second.
bool treeFree() {
  return test::eventually([] {
    if (!overlay.mu.try_lock()) return false;
    overlay.mu.unlock();
    return true;
  }, 1);
}

// Work that Vorn keeps waiting, redone while others change the tree or Vorn tells of changes.
// The host answers held requests one at a time, each only after seeing whether the tree could
// be taken meanwhile: no request may be awaited with it held, and every work must end.
TEST_F(Overlay, RedoneWorkWaitsForVornWithoutTheTree) {
  const std::string deep = "/deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12";
  struct row {
    const char* name;
    std::function<void()> setup;
    std::function<bool(const json&)> hold;
    std::vector<std::function<int()>> works;   // all at once, each on a thread of its own
    size_t first;                              // requests held before during runs
    std::function<void()> during;
    bool contend;                              // another thread takes the tree all along
    std::vector<int> want;
    std::function<void()> check;
  } rows[] = {
      {"a listing answered before an invalidation is asked again when the work is redone",
       nullptr,
       [](const json& q) {
         auto ps = strs(q, "ps");
         return (str(q, "op") == "list" && str(q, "p") == "/e") ||
                (str(q, "op") == "lists" && std::count(ps.begin(), ps.end(), "/e"));
       },
       {[] { return remove("/e", true); }},
       1,
       [] {
         base->file("/e/new");
         invalEntries({"/e/new"});
         EXPECT_EQ(mkdir("/d/taker", 0755), 0);   // the work is redone
       },
       false,
       {ENOTEMPTY},
       [] {
         EXPECT_EQ(names("/e"), (std::vector<std::string>{"new"}));
         EXPECT_EQ(modeAt("/e/new"), 0100644u);
       }},
      {"two copy-ups swapped while Vorn makes the copies",
       nullptr,
       [](const json& q) { return str(q, "op") == "clone"; },
       {[] { return openFor("/d/a", O_WRONLY); }, [] { return openFor("/d/c", O_WRONLY); }},
       2,
       [] {
         EXPECT_EQ(rename("/d/a", "/d/t", 0), 0);
         EXPECT_EQ(rename("/d/c", "/d/a", 0), 0);
         EXPECT_EQ(rename("/d/t", "/d/c", 0), 0);
       },
       false,
       {0, 0},
       [] {
         EXPECT_EQ(contents("/d/a"), "base:/d/c");   // each copy went to the node showing its file
         EXPECT_EQ(contents("/d/c"), "base:/d/a");
         EXPECT_EQ(openFor("/d/a", O_RDWR), 0);
         EXPECT_EQ(openFor("/d/c", O_RDWR), 0);
         std::lock_guard lk(overlay.mu);
         EXPECT_TRUE(overlay.cloning.empty());
       }},
      {"a rename over a node after the caches were dropped",
       [] {
         EXPECT_EQ(setxattr("/d/a", "user.x", "1"), 0);
         EXPECT_EQ(setxattr("/d/c", "user.x", "1"), 0);
         forgetListed();
       },
       [](const json&) { return true; },
       {[] { return rename("/d/a", "/d/c", 0); }},
       1,
       nullptr,
       false,
       {0},
       [] {
         EXPECT_EQ(names("/d"), (std::vector<std::string>{".c.pdf", ".c.txt", "c"}));
         EXPECT_EQ(contents("/d/c"), "base:/d/a");
       }},
      {"a deep mkdir under contention while Vorn stops answering",
       [&] {
         std::string p;
         for (const std::string& c : parts(deep)) base->dir(p += "/" + c);
       },
       [&](const json& q) { return str(q, "op") == "stat" && str(q, "p") == deep; },
       {[&] { return mkdir(deep + "/new", 0755); }},
       1,
       nullptr,
       true,
       {0},
       [&] { EXPECT_EQ(modeAt(deep + "/new"), 0040755u); }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    if (r.setup) r.setup();
    {
      std::lock_guard lk(base->mu);
      base->hold = r.hold;
    }
    std::atomic<bool> stop{false};
    std::thread contender;
    if (r.contend)
      contender = std::thread([&] {
        std::string v;
        while (!stop) (void)getxattr("/d/a", "user.none", v);
      });
    std::vector<int> got(r.works.size(), -1);
    std::atomic<size_t> ended{0};
    std::vector<std::thread> ts;
    for (size_t i = 0; i < r.works.size(); i++)
      ts.emplace_back([&, i] {
        got[i] = r.works[i]();
        ended++;
      });
    EXPECT_TRUE(test::eventually([&] { return base->heldCount() >= r.first; })) << base->heldCount();
    if (r.during) r.during();
    int underLock = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended < r.works.size() && std::chrono::steady_clock::now() < until) {
      if (base->heldCount() == 0) {
        ::usleep(1000);
        continue;
      }
      if (!treeFree()) underLock++;
      base->answerOne();
    }
    EXPECT_EQ(ended, r.works.size()) << "a work never ended";
    EXPECT_EQ(underLock, 0) << "requests awaited with the tree held";
    base->answerHeld();
    stop = true;
    if (contender.joinable()) contender.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(got, r.want);
    if (r.check) r.check();
  }
}

// An "entries" invalidation shows the directory's own new attributes, not only its new entry.
TEST_F(Overlay, AnEntriesInvalidationRefreshesTheDirectory) {
  struct {
    const char* name;
    std::function<void()> before;
  } rows[] = {
      {"a directory shown from the base", [] {}},
      {"a directory node", [] { EXPECT_EQ(setxattr("/e", "user.x", "1"), 0); }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    r.before();
    struct stat st{};
    uint32_t type = 0;
    std::vector<std::string> top = names("/");   // the directory's attributes come with this listing
    EXPECT_TRUE(std::count(top.begin(), top.end(), "e"));
    ASSERT_EQ(attr("/e", st, type), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_TRUE(names("/e").empty());
    {
      std::lock_guard lk(base->mu);
      base->ents["/e"].mtime = 2000.5;
    }
    base->file("/e/new");
    invalEntries({"/e/new"});
    ASSERT_EQ(attr("/e", st, type), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(names("/e"), (std::vector<std::string>{"new"}));
  }
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new vorn::baseEnv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);   // the channel's reader must not see its peer go away
}
