// vorn-host commit and gc on a real mount: the edit list replayed onto BASE_DIR must leave it
// equal to the mounted view, a stopped commit must finish when run again, and the scratch share
// must not fill up with files that back nothing. The property test drives seeded random
// sequences through the mount (VORN_PROPERTY_RUNS and VORN_PROPERTY_SEED set how many and from
// which seed).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base.h"
#include "rpc.h"
#include "shim.h"
#include "testutil.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::json;

[[maybe_unused]] auto* nsEnv = testing::AddGlobalTestEnvironment(new test::privateNamespace);

// Entries relative to root: a trailing "/" makes a directory, "name>target" a symbolic link,
// "name=text" a file holding text (else the file holds its own name).
void makeTree(const std::string& root, const std::vector<std::string>& entries) {
  fs::create_directories(root);
  for (const std::string& e : entries) {
    if (size_t gt = e.find('>'); gt != std::string::npos) {
      fs::create_directories(fs::path(root + "/" + e.substr(0, gt)).parent_path());
      fs::create_symlink(e.substr(gt + 1), root + "/" + e.substr(0, gt));
    } else if (e.back() == '/') {
      fs::create_directories(root + "/" + e);
    } else {
      size_t eq = e.find('=');
      std::string p = root + "/" + e.substr(0, eq);
      fs::create_directories(fs::path(p).parent_path());
      test::writeFile(p, eq == std::string::npos ? e : e.substr(eq + 1));
    }
  }
}

// What a tree shows of one entry; times of directories only where a test set them (a
// directory's time otherwise tells when its entries last changed, on either side).
struct entry {
  std::string kind, data;   // data: a file's contents or a link's target
  uint32_t mode = 0;
  int64_t mtime = 0;        // ns; 0 when not compared
  std::map<std::string, std::string> xattrs;
  // Times travel as floating-point seconds: closer than a microsecond is the same time.
  bool operator==(const entry& o) const {
    return kind == o.kind && data == o.data && mode == o.mode && std::llabs(mtime - o.mtime) <= 1000 &&
           xattrs == o.xattrs;
  }
};
using snapshot = std::map<std::string, entry>;

constexpr double setLo = 1e9, setHi = 1.1e9;   // times the tests set lie here

snapshot snap(const std::string& root) {
  snapshot out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir((root + rel).c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
      ::closedir(d);
    }
    for (const std::string& n : names) {
      std::string p = rel + "/" + n, full = root + p;
      struct stat st{};
      if (::lstat(full.c_str(), &st) != 0) continue;
      entry e;
      int64_t t = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      if (S_ISDIR(st.st_mode)) {
        e.kind = "dir";
        e.mode = st.st_mode & 07777;
        if (st.st_mtim.tv_sec >= setLo && st.st_mtim.tv_sec < setHi) e.mtime = t;
      } else if (S_ISLNK(st.st_mode)) {
        // A walk of the mount while the kernel drops stale entries may see one go between
        // the lstat and the readlink: gone, as when the lstat fails.
        std::error_code ec;
        fs::path target = fs::read_symlink(full, ec);
        if (ec) continue;
        e.kind = "link";
        e.data = target.string();
        e.mtime = t;
      } else {
        e.kind = "file";
        e.mode = st.st_mode & 07777;
        e.data = test::readFile(full);
        e.mtime = t;
      }
      char names[4096];
      ssize_t len = ::llistxattr(full.c_str(), names, sizeof names);
      for (ssize_t i = 0; len > 0 && i < len;) {
        std::string x(names + i);
        i += static_cast<ssize_t>(x.size()) + 1;
        if (!x.starts_with("user.")) continue;
        char v[4096];
        ssize_t m = ::lgetxattr(full.c_str(), x.c_str(), v, sizeof v);
        if (m >= 0) e.xattrs[x] = std::string(v, static_cast<size_t>(m));
      }
      out[p] = e;
      if (S_ISDIR(st.st_mode)) walk(p);
    }
  };
  walk("");
  return out;
}

std::string describe(const entry& e) {
  std::ostringstream o;
  o << e.kind << " " << std::oct << e.mode << std::dec << " t=" << e.mtime << " \"" << e.data << "\"";
  for (auto& [k, v] : e.xattrs) o << " " << k << "=" << v;
  return o.str();
}

// The entries on which two snapshots differ, one line each; "" when equal.
std::string differences(const snapshot& want, const snapshot& got) {
  std::string out;
  for (auto& [p, e] : want) {
    auto it = got.find(p);
    if (it == got.end()) out += "  missing " + p + ": " + describe(e) + "\n";
    else if (!(it->second == e)) out += "  differs " + p + ": want " + describe(e) + ", got " + describe(it->second) + "\n";
  }
  for (auto& [p, e] : got)
    if (!want.contains(p)) out += "  extra   " + p + ": " + describe(e) + "\n";
  return out;
}

// Local files of the scratch share the helper or the host made, by name.
std::vector<std::string> scratchFiles(const std::string& scratch) {
  std::vector<std::string> out;
  for (const std::string& d : {scratch, scratch + "/clones"}) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(d, ec))
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void setTime(const std::string& p, double t) {
  timespec ts[2] = {{static_cast<time_t>(t), static_cast<long>((t - static_cast<time_t>(t)) * 1e9)}, {}};
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p << ": " << strerror(errno);
}

class Commit : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
    t.hostFlags = {"-watch=true"};   // the replay must not be echoed back mid-commit
  }
  std::string commit(int want = 0, const std::vector<std::string>& args = {}) {
    return test::hostCmd(t, "commit", args, want);
  }
  test::mountedTree t;
};

TEST_F(Commit, ReplaysEveryKindOfChange) {
  makeTree(t.base, {"a.txt=alpha", "b.txt=bravo", "swap1=one", "swap2=two", "d/c.txt=charlie", "d/e/g.txt=golf",
                    "d/l>../a.txt", "old/x.txt", "repl/y.txt", "keep/z.txt", "mv/inner/w.txt"});
  ASSERT_TRUE(t.start());
  auto ok = [](int r, const std::string& what) { ASSERT_EQ(r, 0) << what << ": " << strerror(errno); };
  test::writeFile(t.at("a.txt"), "alpha, longer now");                        // edit
  ok(::truncate(t.at("b.txt").c_str(), 2), "truncate");                       // edit by truncation
  ok(::rename(t.at("swap1").c_str(), t.at("tmp").c_str()), "swap 1");        // names swapped
  ok(::rename(t.at("swap2").c_str(), t.at("swap1").c_str()), "swap 2");
  ok(::rename(t.at("tmp").c_str(), t.at("swap2").c_str()), "swap 3");
  ok(::mkdir(t.at("n").c_str(), 0700), "mkdir");                             // new dir with a mode
  ok(::mkdir(t.at("n/deeper").c_str(), 0755), "mkdir deeper");
  test::writeFile(t.at("n/deeper/new.txt"), "new");                          // new file in new dirs
  ok(::rename(t.at("d/c.txt").c_str(), t.at("n/c.txt").c_str()), "into new dir");   // base file into it
  ok(::symlink("deeper/new.txt", t.at("n/ln").c_str()), "symlink");
  ok(::unlink(t.at("old/x.txt").c_str()), "unlink");
  ok(::rmdir(t.at("old").c_str()), "rmdir");                                 // removed directory
  ok(::unlink(t.at("repl/y.txt").c_str()), "unlink y");
  ok(::rmdir(t.at("repl").c_str()), "rmdir repl");
  ok(::mkdir(t.at("repl").c_str(), 0755), "mkdir repl");                     // replaced by a new one
  test::writeFile(t.at("keep/new.txt"), "x");
  ok(::rename(t.at("keep/new.txt").c_str(), t.at("keep/z.txt").c_str()), "new over base");
  ok(::rename(t.at("mv").c_str(), t.at("d/e/mv").c_str()), "directory moved deeper");
  ok(::chmod(t.at("d/e/g.txt").c_str(), 0600), "chmod");
  setTime(t.at("d/e/g.txt"), 1000000000.5);
  setTime(t.at("n/deeper"), 1000000100);
  ok(::setxattr(t.at("swap1").c_str(), "user.tag", "v", 1, 0), "setxattr");
  ok(::setxattr(t.at("n/deeper/new.txt").c_str(), "user.new", "w", 1, 0), "setxattr on a new file");
  int fd = ::open(t.at("n/stamp").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
  ok(fd < 0 ? -1 : ::close(fd), "create");
  setTime(t.at("n/stamp"), 1000000200);                                      // a new file's time
  setTime(t.at("n"), 1000000300);

  snapshot want = snap(t.mnt);
  std::string dry = commit(0, {"-dry-run"});
  EXPECT_NE(dry.find("move /swap1 -> "), std::string::npos) << dry;
  EXPECT_NE(dry.find("dry run: nothing changed"), std::string::npos) << dry;
  EXPECT_EQ(test::readFile(t.base + "/a.txt"), "alpha") << "a dry run changes nothing";
  EXPECT_NE(test::ask(t, {{"q", "edits"}}), json({{"edits", nullptr}, {"moves", nullptr}}));

  std::string out = commit();
  EXPECT_NE(out.find("write /a.txt"), std::string::npos) << out;
  EXPECT_EQ(differences(want, snap(t.base)), "") << out;
  EXPECT_EQ(test::ask(t, {{"q", "edits"}}), json({{"edits", nullptr}, {"moves", nullptr}}));
  EXPECT_EQ(test::readFile(t.at("n/deeper/new.txt")), "new") << "the mount shows the new base";
  EXPECT_EQ(scratchFiles(t.scratch), std::vector<std::string>{}) << "nothing backs anything after a commit";
  EXPECT_EQ(commit(), "scratch: removed 0 files (0.0 kB), kept 0\n") << "a second commit finds nothing to do";
}

// The mount shows a file's sidecars under its new name once it moves, and none once it is gone
// or another file took its name; the commit leaves BASE_DIR the same.
TEST_F(Commit, SidecarsGoWithTheirFile) {
  makeTree(t.base, {"a.pdf=a", ".a.pdf.txt=text of a", ".a.pdf.summary.md=summary of a", "r.txt=r", ".r.txt.pdf=r",
                    "d/gone.txt=gone", "d/.gone.txt.txt=text of gone", "d/taken=old", "d/.taken.txt=text of old",
                    "e/.b.pdf.txt=an orphan", "e/x"});
  ASSERT_TRUE(t.start());
  ASSERT_EQ(::rename(t.at("a.pdf").c_str(), t.at("e/b.pdf").c_str()), 0);   // moved and renamed
  ASSERT_EQ(::rename(t.at("r.txt").c_str(), t.at("s.txt").c_str()), 0);     // renamed in place
  ASSERT_EQ(::mkdir(t.at("n").c_str(), 0755), 0);
  ASSERT_EQ(::rename(t.at("s.txt").c_str(), t.at("n/s.txt").c_str()), 0);   // on into a new directory
  ASSERT_EQ(::unlink(t.at("d/gone.txt").c_str()), 0);                       // removed
  test::writeFile(t.at("d/new"), "new");
  ASSERT_EQ(::rename(t.at("d/new").c_str(), t.at("d/taken").c_str()), 0);  // a new file in an old one's place
  snapshot want = snap(t.mnt);
  ASSERT_TRUE(want.contains("/e/.b.pdf.txt")) << "the mount shows the moved file's sidecars";
  ASSERT_TRUE(want.contains("/n/.s.txt.pdf"));

  std::string out = commit();
  EXPECT_EQ(differences(want, snap(t.base)), "") << out;
}

// A directory shows the time its entries last changed once they change after its time was set,
// so the edit list must not report the set time any more: the commit would bring it back.
TEST_F(Commit, DirectoryTimeSetBeforeItsEntriesChangedIsNotReplayed) {
  makeTree(t.base, {"d/a.txt"});
  ASSERT_TRUE(t.start());
  setTime(t.at("d"), 1000000000);
  test::writeFile(t.at("d/new.txt"), "n");
  struct stat st{};
  ASSERT_EQ(::stat(t.at("d").c_str(), &st), 0);
  ASSERT_NE(st.st_mtim.tv_sec, 1000000000);
  json edits = test::ask(t, {{"q", "edits"}});
  for (const json& r : list(edits, "edits"))
    EXPECT_FALSE(r.value("e", "") == "attrs" && r.contains("mtime")) << r.dump();
  snapshot want = snap(t.mnt);
  std::string out = commit();
  EXPECT_EQ(differences(want, snap(t.base)), "") << out;
}

// The host writes as itself: guest contents never become a set-user or set-group program.
TEST_F(Commit, SetIdBitsAreNotReplayedOntoFiles) {
  makeTree(t.base, {"base.sh", "d/"});
  ASSERT_TRUE(t.start());
  test::writeFile(t.at("new.sh"), "#!/bin/sh\n");
  for (const char* f : {"base.sh", "new.sh", "d"}) ASSERT_EQ(::chmod(t.at(f).c_str(), 06755), 0) << f;
  commit();
  struct stat st{};
  for (const char* f : {"base.sh", "new.sh"}) {
    ASSERT_EQ(::stat((t.base + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << f;
  }
  ASSERT_EQ(::stat((t.base + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u) << "directories keep them";
}

// A record that cannot be applied stops the commit, names the record and keeps the overlay;
// once the cause is gone the next commit finishes, knowing what was done already.
TEST_F(Commit, StoppedCommitFinishesWhenRunAgain) {
  makeTree(t.base, {"a.txt=alpha", "d/b.txt=bravo"});
  t.hostFlags = {"-watch=false"};   // the obstacle is put behind the helper's back
  ASSERT_TRUE(t.start());
  test::writeFile(t.at("a.txt"), "edited");          // applied before the failing record
  ASSERT_EQ(::rename(t.at("d/b.txt").c_str(), t.at("b.txt").c_str()), 0);
  test::writeFile(t.at("new.txt"), "made");          // this one meets the obstacle
  ASSERT_EQ(::unlink(t.at("d/b.txt").c_str()) == 0 || errno == ENOENT, true);
  snapshot want = snap(t.mnt);
  fs::create_directories(t.base + "/new.txt/in-the-way");

  test::proc p = test::spawn({VORN_HOST_BIN, "commit", "-control", t.dir + "/ctl.sock"});
  EXPECT_EQ(p.wait(60), 1);
  EXPECT_NE(p.stderrText().find("\"name\":\"new.txt\""), std::string::npos) << p.stderrText();
  EXPECT_NE(p.stderrText().find("in the way"), std::string::npos) << p.stderrText();
  EXPECT_EQ(test::readFile(t.base + "/a.txt"), "edited") << "what was applied stays";
  EXPECT_NE(test::ask(t, {{"q", "edits"}}), json({{"edits", nullptr}, {"moves", nullptr}})) << "not reset";
  for (auto& e : fs::directory_iterator(t.base))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vorn-new")) << "no half-written file left";

  fs::remove_all(t.base + "/new.txt");
  std::string out = commit();
  EXPECT_EQ(out.find("write /a.txt"), std::string::npos) << "applied twice:\n" << out;
  EXPECT_EQ(differences(want, snap(t.base)), "") << out;
  EXPECT_EQ(test::ask(t, {{"q", "edits"}}), json({{"edits", nullptr}, {"moves", nullptr}}));
}

// Writing and removing a file that fills most of a small scratch share goes on for ever with a
// gc between rounds, and gc leaves alone what still backs something, open files included.
TEST_F(Commit, GcKeepsASmallScratchShareUsable) {
  makeTree(t.base, {"base.txt=base"});
  ASSERT_EQ(::mount("tmpfs", t.scratch.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
  t.hostFlags.push_back("-reclaim=false");   // each gc below must be the one that finds the file
  ASSERT_TRUE(t.start());
  test::writeFile(t.at("keep.txt"), "kept");
  test::writeFile(t.at("base.txt"), "edited base");   // a clone that backs something
  int open = ::open(t.at("open.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(open, 0);
  std::string big(1536 << 10, 'x');
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    int fd = ::open(t.at("big").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size())) << strerror(errno);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::unlink(t.at("big").c_str()), 0);
    ASSERT_EQ(::write(open, "y", 1), 1);
    // The kernel sends the release of the closed file after close returns; until the helper has
    // it, the unlinked file is still open and gc rightly keeps it.
    std::string out;
    EXPECT_TRUE(test::eventually([&] {
      out = test::hostCmd(t, "gc", {});
      return out.find("removed 1 files") != std::string::npos;
    })) << out;
  }
  ASSERT_EQ(::close(open), 0);
  EXPECT_EQ(test::readFile(t.at("keep.txt")), "kept");
  EXPECT_EQ(test::readFile(t.at("base.txt")), "edited base");
  EXPECT_EQ(test::readFile(t.at("open.txt")), "yyyyyy");
  EXPECT_EQ(scratchFiles(t.scratch).size(), 3u);
  ::umount2(t.scratch.c_str(), MNT_DETACH);
}

TEST_F(Commit, TheHostReclaimsASmallScratchShareByItself) {
  ASSERT_EQ(::mount("tmpfs", t.scratch.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  ASSERT_TRUE(t.start());
  test::writeFile(t.at("keep.txt"), "kept");
  // Ten times the share goes through it, and nobody runs gc.
  std::string mb(1 << 20, 'x');
  for (int round = 0; round < 80; round++) {
    SCOPED_TRACE(round);
    std::string f = t.at("f" + std::to_string(round));
    int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, mb.data(), mb.size()), static_cast<ssize_t>(mb.size())) << strerror(errno);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::unlink(f.c_str()), 0);
    ::usleep(150000);   // a writer, not a flood: the host looks four times a second
  }
  EXPECT_EQ(test::readFile(t.at("keep.txt")), "kept");
  t.stop();
  ::umount2(t.scratch.c_str(), MNT_DETACH);
}

// ---- The property test: seeded random sequences through the mount at /vorn. ----

struct op {
  std::string kind, a, b;   // paths relative to the mount
  int64_t n = 0;
  std::string text() const {
    std::string s = kind + " " + a;
    if (!b.empty()) s += " " + b;
    if (n || kind == "write" || kind == "truncate") s += " " + std::to_string(n);
    return s;
  }
};

const std::vector<std::string> baseTree = {"a.txt=alpha",  "b.txt=bravo", "d/c.txt=charlie", "d/e/g.txt=golf",
                                           "d/l>../a.txt", "f/",          "f/h.txt=hotel"};

std::vector<op> sequence(uint64_t seed, bool shims) {
  std::mt19937_64 rng(seed);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> dirs = {"", "d", "d/e", "f", "n", "d/n"};
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "g.txt", "d", "e", "f", "n", "l"};
  auto path = [&] {
    std::string d = pick(dirs);
    return d.empty() ? pick(names) : d + "/" + pick(names);
  };
  std::vector<std::string> kinds = {"create", "write",   "truncate", "mkdir",  "rename", "rename", "unlink",
                                    "rmdir",  "symlink", "chmod",    "utimes", "setxattr"};
  if (shims) kinds.insert(kinds.end(), {"rm -rf", "mv"});
  std::vector<op> ops(1 + rng() % 16);
  for (op& o : ops) {
    o.kind = pick(kinds);
    o.a = path();
    if (o.kind == "rename" || o.kind == "mv") o.b = path();
    if (o.kind == "symlink") o.b = pick({"a.txt", "../b.txt", "nowhere"});
    if (o.kind == "write" || o.kind == "truncate") o.n = static_cast<int64_t>(rng() % 12);
    if (o.kind == "chmod") o.n = std::vector<int64_t>{0600, 0640, 0755, 0444, 0700}[rng() % 5];
    if (o.kind == "utimes") o.n = static_cast<int64_t>(rng() % 1000);
    if (o.kind == "setxattr") o.n = static_cast<int64_t>(rng() % 3);
  }
  return ops;
}

void perform(const op& o, const std::string& root) {
  std::string a = root + "/" + o.a, b = root + "/" + o.b;
  if (o.kind == "create") {
    int fd = ::open(a.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, o.a.data(), o.a.size());
      ::close(fd);
    }
  } else if (o.kind == "write") {
    int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::pwrite(fd, "written", 7, o.n);
      ::close(fd);
    }
  } else if (o.kind == "truncate") {
    (void)::truncate(a.c_str(), o.n);
  } else if (o.kind == "mkdir") {
    (void)::mkdir(a.c_str(), 0755);
  } else if (o.kind == "rename") {
    (void)::rename(a.c_str(), b.c_str());
  } else if (o.kind == "unlink") {
    (void)::unlink(a.c_str());
  } else if (o.kind == "rmdir") {
    (void)::rmdir(a.c_str());
  } else if (o.kind == "symlink") {
    (void)::symlink(o.b.c_str(), a.c_str());
  } else if (o.kind == "chmod") {
    (void)::chmod(a.c_str(), static_cast<mode_t>(o.n));
  } else if (o.kind == "utimes") {
    timespec ts[2] = {{static_cast<time_t>(setLo) + o.n, 250000000}, {static_cast<time_t>(setLo) + o.n, 250000000}};
    (void)::utimensat(AT_FDCWD, a.c_str(), ts, 0);
  } else if (o.kind == "setxattr") {
    std::string name = "user.x" + std::to_string(o.n % 2), value = "v" + std::to_string(o.n);
    (void)::setxattr(a.c_str(), name.c_str(), value.data(), value.size(), 0);
  } else if (o.kind == "rm -rf" || o.kind == "mv") {
    std::vector<std::string> argv = {std::string(VORN_SHIMS_DIR) + "/" + (o.kind == "mv" ? "mv" : "rm")};
    if (o.kind == "mv") argv.insert(argv.end(), {"-f", o.a, o.b});
    else argv.insert(argv.end(), {"-rf", o.a});
    test::spawn(argv, {}, "", root).wait(30);
  }
}

// Names, kinds and contents only.
snapshot plain(snapshot s) {
  for (auto& [path, e] : s) e = entry{e.kind, e.data, 0, 0, {}};
  return s;
}

class CommitProperty : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
    t.mnt = "/vorn";   // where the shims serve
    t.hostFlags = {"-watch=true"};
  }
  void TearDown() override { t.stop(); }

  // Runs one sequence from the base tree; what went wrong, "" when nothing did.
  std::string run(const std::vector<op>& ops) {
    if (!test::ask(t, {{"q", "reset"}}).is_object()) return "no reset";
    for (auto& e : fs::directory_iterator(t.base)) fs::remove_all(e.path());
    makeTree(t.base, baseTree);
    // The helper takes the push on a task of its own, and the kernel drops its caches after
    // that: wait until the mount shows the new tree (a new name in the root tells it apart).
    test::writeFile(t.base + "/.round" + std::to_string(++rounds_), "");
    test::hostCmd(t, "inval", {"reset"});
    snapshot fresh = plain(snap(t.base));
    if (!test::eventually([&] { return plain(snap(t.mnt)) == fresh; })) return "the mount never showed the new tree";
    for (const op& o : ops) perform(o, t.mnt);
    snapshot want = snap(t.mnt);
    test::proc p = test::spawn({VORN_HOST_BIN, "commit", "-control", t.dir + "/ctl.sock"});
    if (int code = p.wait(60); code != 0) return "commit failed (" + std::to_string(code) + "): " + p.stderrText();
    snapshot got = snap(t.base);
    if (std::string d = differences(want, got); !d.empty()) return "BASE_DIR differs from the view:\n" + d;
    // The mount shows the new base (names, kinds and contents at least) once the kernel has
    // dropped what the reset made stale, which happens after the answer.
    std::string d;
    if (!test::eventually([&] { return (d = differences(plain(got), plain(snap(t.mnt)))).empty(); }, 5))
      return "the mount after the commit differs:\n" + d;
    return "";
  }

  // The shortest sequence found that still fails: chunks dropped while the failure stays.
  std::vector<op> shrink(std::vector<op> ops) {
    for (size_t chunk = ops.size() / 2; chunk >= 1; chunk /= 2) {
      for (size_t i = 0; i + chunk <= ops.size();) {
        std::vector<op> fewer = ops;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i), fewer.begin() + static_cast<std::ptrdiff_t>(i + chunk));
        if (!run(fewer).empty()) ops = std::move(fewer);
        else i += chunk;
      }
    }
    return ops;
  }

  test::mountedTree t;
  int rounds_ = 0;
};

uint64_t envNumber(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}

TEST_F(CommitProperty, RandomSequencesRoundTrip) {
  makeTree(t.base, baseTree);
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(test::eventually([] {
    ufd c(connectUnix(overlaySocket));
    return c.get() >= 0;
  })) << "the shims need the helper's overlay socket";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr uint64_t usual = 30;   // every step is many times slower under a sanitizer
#else
  constexpr uint64_t usual = 200;
#endif
  uint64_t runs = envNumber("VORN_PROPERTY_RUNS", usual), first = envNumber("VORN_PROPERTY_SEED", 1);
  for (uint64_t seed = first; seed < first + runs; seed++) {
    std::vector<op> ops = sequence(seed, true);
    std::string why = run(ops);
    if (why.empty()) continue;
    std::vector<op> least = shrink(ops);
    std::string steps;
    for (const op& o : least) steps += "  " + o.text() + "\n";
    ADD_FAILURE() << "seed " << seed << " (VORN_PROPERTY_SEED=" << seed << " VORN_PROPERTY_RUNS=1): " << why
                  << "shortest failing sequence:\n" << steps << "which gives: " << run(least);
    return;
  }
}

}  // namespace
}  // namespace vorn
