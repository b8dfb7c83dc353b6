#include "nodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "overlay.h"
#include "testutil.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

constexpr uint32_t kFile = S_IFREG, kDir = S_IFDIR, kLink = S_IFLNK;

std::string path(uint64_t ino) {
  std::string p;
  return pathOf(ino, p) ? p : "<none>";
}

class InodeTable : public testing::Test {
 protected:
  void SetUp() override { resetNodes(); }
  void TearDown() override { resetNodes(); }
};

TEST_F(InodeTable, NumbersAreFreshIncreasingAndKeptWhileKnown) {
  uint64_t before = nextIno.load();
  ASSERT_GE(before, firstIno);
  uint64_t a = remember(FUSE_ROOT_ID, "a", kFile);
  EXPECT_EQ(a, before + 1);
  uint64_t b = remember(FUSE_ROOT_ID, "b", kDir);
  EXPECT_GT(b, a);
  EXPECT_EQ(remember(FUSE_ROOT_ID, "a", kFile), a);   // known name, same type: same number
  EXPECT_EQ(nodeCount(), 3u);

  forget(a, 1);
  EXPECT_EQ(path(a), "/a");   // one lookup left
  forget(a, 1);
  EXPECT_EQ(path(a), "<none>");
  EXPECT_EQ(nodeCount(), 2u);
  uint64_t again = remember(FUSE_ROOT_ID, "a", kFile);
  EXPECT_GT(again, b);   // a forgotten name gets a new number; numbers are never reused
}

// The base's own numbers are shown as they are, except those a node id could have.
TEST(ShownIno, BaseNumbersNeverMeetTheHelpers) {
  constexpr uint64_t top = uint64_t(1) << 63;
  struct row {
    uint64_t base, node, want;
  } rows[] = {
      {0, firstIno + 1, firstIno + 1},
      {0, FUSE_ROOT_ID, FUSE_ROOT_ID},
      {12345, firstIno + 1, 12345},
      {FUSE_ROOT_ID, FUSE_ROOT_ID, FUSE_ROOT_ID | top},
      {firstIno + 1, firstIno + 1, (firstIno + 1) | top},
      {2 * firstIno - 1, 7, (2 * firstIno - 1) | top},
      {2 * firstIno, 7, 2 * firstIno},
  };
  for (auto& r : rows) EXPECT_EQ(shownIno(r.base, r.node), r.want) << r.base;
}

TEST_F(InodeTable, TypeChangeRenewsTheNumberAndDetachesTheOld) {
  uint64_t f = remember(FUSE_ROOT_ID, "x", kFile);
  uint64_t d = remember(FUSE_ROOT_ID, "x", kDir);
  EXPECT_NE(d, f);
  EXPECT_EQ(path(d), "/x");
  EXPECT_EQ(path(f), "<none>");   // still known by id until the kernel forgets it
  EXPECT_EQ(nodeCount(), 3u);
  forget(f, 1);
  EXPECT_EQ(nodeCount(), 2u);
  uint64_t l = remember(FUSE_ROOT_ID, "x", kLink);
  EXPECT_NE(l, d);
  uint32_t type = 0;
  EXPECT_EQ(kidOf(FUSE_ROOT_ID, "x", &type), l);
  EXPECT_EQ(type, kLink);
}

TEST_F(InodeTable, DirectoriesLiveWhileTheirChildrenAreKnown) {
  uint64_t d = remember(FUSE_ROOT_ID, "d", kDir);
  uint64_t e = remember(d, "e", kDir);
  uint64_t f = remember(e, "f", kFile);
  EXPECT_EQ(path(f), "/d/e/f");
  forget(d, 1);
  forget(e, 1);
  EXPECT_EQ(path(f), "/d/e/f");   // the kernel forgot the parents but still knows the child
  EXPECT_EQ(nodeCount(), 4u);
  forget(f, 1);
  EXPECT_EQ(nodeCount(), 1u);   // the whole chain left with it
  EXPECT_EQ(kidOf(FUSE_ROOT_ID, "d"), 0u);
}

TEST_F(InodeTable, StaleIdsAreHarmless) {
  std::string p;
  EXPECT_FALSE(pathOf(firstIno - 5, p));
  EXPECT_FALSE(childPathOf(firstIno - 5, "x", p));
  EXPECT_EQ(remember(firstIno - 5, "x", kFile), 0u);
  forget(firstIno - 5, 3);
  forget(FUSE_ROOT_ID, 1);   // the root is never forgotten
  unlinked(firstIno - 5, "x");
  renamed(firstIno - 5, "x", FUSE_ROOT_ID, "y", 0);
  EXPECT_EQ(path(FUSE_ROOT_ID), "/");
  EXPECT_TRUE(childPathOf(FUSE_ROOT_ID, "x", p));
  EXPECT_EQ(p, "/x");
  EXPECT_EQ(nodeCount(), 1u);
}

TEST_F(InodeTable, UnlinkKeepsTheNumberWithoutAPath) {
  uint64_t d = remember(FUSE_ROOT_ID, "d", kDir);
  uint64_t f = remember(d, "f", kFile);
  unlinked(d, "f");
  EXPECT_EQ(path(f), "<none>");
  EXPECT_EQ(kidOf(d, "f"), 0u);
  std::string p;
  EXPECT_FALSE(childPathOf(f, "x", p));
  EXPECT_EQ(remember(f, "x", kFile), 0u);   // nothing registers below a detached node
  forget(f, 1);
  forget(d, 1);
  EXPECT_EQ(nodeCount(), 1u);
}

TEST_F(InodeTable, RenamesAreMirrored) {
  struct step {
    const char* what;
    unsigned flags;
    bool withTarget;
    const char* movedPath;    // where the moved node is afterwards
    const char* targetPath;   // where the replaced node is afterwards
  };
  const step cases[] = {
      {"plain move", 0, false, "/b/y", ""},
      {"replace", 0, true, "/b/y", "<none>"},
      {"exchange", RENAME_EXCHANGE, true, "/b/y", "/a/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetNodes();
    uint64_t a = remember(FUSE_ROOT_ID, "a", kDir);
    uint64_t b = remember(FUSE_ROOT_ID, "b", kDir);
    uint64_t x = remember(a, "x", kDir);
    uint64_t sub = remember(x, "sub", kFile);
    uint64_t y = c.withTarget ? remember(b, "y", kFile) : 0;
    forget(a, 1);   // a stays only for x's sake
    renamed(a, "x", b, "y", c.flags);
    EXPECT_EQ(path(x), c.movedPath);
    EXPECT_EQ(path(sub), std::string(c.movedPath) + "/sub");
    if (y) {
      EXPECT_EQ(path(y), c.targetPath);
    }
    if (c.flags & RENAME_EXCHANGE) {
      EXPECT_EQ(kidOf(a, "x"), y);
    } else {
      EXPECT_EQ(path(a), "<none>");   // a had nothing left to hold it
      EXPECT_EQ(kidOf(FUSE_ROOT_ID, "a"), 0u);
    }
    forget(sub, 1);
    forget(x, 1);
    if (y) forget(y, 1);
    forget(b, 1);
    EXPECT_EQ(nodeCount(), 1u);
  }
}

TEST_F(InodeTable, RenameOntoItselfChangesNothing) {
  uint64_t x = remember(FUSE_ROOT_ID, "x", kFile);
  renamed(FUSE_ROOT_ID, "x", FUSE_ROOT_ID, "x", 0);
  EXPECT_EQ(path(x), "/x");
  renamed(FUSE_ROOT_ID, "nobody", FUSE_ROOT_ID, "x", 0);   // unknown source: the target goes
  EXPECT_EQ(path(x), "<none>");
}

struct recorder : notifier {
  std::mutex mu;
  std::vector<std::string> sent;   // under mu
  void invalInode(uint64_t ino) override { add("inode " + path(ino)); }
  void invalEntry(uint64_t parent, const std::string& name) override {
    add("entry " + path(parent) + " " + name);
  }
  void add(std::string s) {
    std::lock_guard lk(mu);
    sent.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
};

class Invalidation : public InodeTable {
 protected:
  void SetUp() override {
    InodeTable::SetUp();
    setNotifier(&rec);
    a = remember(FUSE_ROOT_ID, "a", kDir);
    b = remember(a, "b", kDir);
    c = remember(b, "c", kFile);
  }
  void TearDown() override {
    setNotifier(nullptr);
    InodeTable::TearDown();
  }
  recorder rec;
  uint64_t a = 0, b = 0, c = 0;
};

TEST_F(Invalidation, InodeAtFollowsOnlyKnownNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},        {"/a", "/a"},   {"a/b", "/a/b"},    {"/a/b/c", "/a/b/c"},
      {"/a//b", "<none>"}, {"/a/b/", "<none>"}, {"", "<none>"}, {"/zz", "<none>"},
      {"/a/b/c/d", "<none>"}, {"//a", "<none>"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    uint64_t ino = inodeAt(in);
    EXPECT_EQ(ino ? path(ino) : "<none>", want);
  }
}

// A name the kernel holds no node for may still be held as absent: only an unknown directory
// is skipped.
TEST_F(Invalidation, TouchedNowSendsPathsThenEntriesOfKnownDirectoriesInOrder) {
  touchedNow({"/a/b", "/never", "/", "/a/b/c"}, {"/a/b/c", "/a/b/unknown", "/a", "/zz/c", "/a/b"});
  const std::vector<std::string> want = {
      "inode /a/b", "inode /", "inode /a/b/c", "entry /a/b c", "entry /a/b unknown", "entry / a", "entry /a b",
  };
  EXPECT_EQ(rec.take(), want);
}

// Then every other directory node, whose kept listing outlives its name while something holds
// it (a working directory, an open directory).
TEST_F(Invalidation, DropTopClearsEveryRootNameThenTheRootThenEveryDirectory) {
  remember(FUSE_ROOT_ID, "z", kFile);
  dropTop();
  std::vector<std::string> sent = rec.take();
  ASSERT_EQ(sent.size(), 5u);
  std::sort(sent.begin(), sent.begin() + 2);
  std::sort(sent.begin() + 3, sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"entry / a", "entry / z", "inode /", "inode /a", "inode /a/b"}));

  resetNodes();
  dropTop();
  EXPECT_EQ(rec.take(), std::vector<std::string>{"inode /"});
}

TEST_F(Invalidation, TouchedRunsOnItsOwnTask) {
  touched({"/a"}, {"/a/b"});
  std::vector<std::string> sent;
  ASSERT_TRUE(vorn::test::eventually([&] {
    for (auto& s : rec.take()) sent.push_back(s);
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent, (std::vector<std::string>{"inode /a", "entry /a b"}));
}

TEST_F(Invalidation, TouchSetSendsRepeatedDirsOnceAndMovesLargeSetsOffTheCaller) {
  touchSet t;
  t.add({"/a", "/a/b"}, {"/a/b"});
  t.add({"/a"}, {"/a/b"});
  t.flush();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"inode /a", "inode /a/b", "entry /a b", "entry /a b"}));
  EXPECT_TRUE(t.dirs.empty() && t.entries.empty());

  // 4096 go on the caller, one more on a task of its own; both are sent in full.
  for (size_t total : {size_t(4096), size_t(4097)}) {
    SCOPED_TRACE(total);
    touchSet big;
    std::vector<std::string> dirs;
    for (size_t i = 0; i + 1 < total; i++) dirs.push_back("/x" + std::to_string(i));
    big.add(dirs, {"/a/b"});
    big.add(dirs, {});   // repeats count once
    big.flush();
    std::vector<std::string> sent;
    if (total == 4096) EXPECT_EQ(rec.take(), std::vector<std::string>{"entry /a b"});
    else EXPECT_TRUE(vorn::test::eventually([&] {
      for (auto& s : rec.take()) sent.push_back(s);
      return !sent.empty();
    }));
  }
}

// ---- End to end: vorn-host serving a base directory, the helper mounted over it. ----

const auto* privateNs = testing::AddGlobalTestEnvironment(new test::privateNamespace);

using test::hostCmd;
using test::mountedTree;
using test::readFile;
using test::sh;
using test::writeFile;

int errOf(long r) { return r < 0 ? errno : 0; }

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

struct stat statOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

class Mounted : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
    for (const char* d : {"dir", "dir/sub", "fixed"}) ::mkdir(b(d).c_str(), 0755);
    writeFile(b("hello.txt"), "hello world\n");
    writeFile(b("big.bin"), randomBytes((3 << 20) + 123, 7));
    writeFile(b("dir/a.txt"), "a");
    writeFile(b("dir/b.txt"), "bb");
    writeFile(b("dir/sub/deep.txt"), "deep");
    writeFile(b("locked.txt"), "locked");
    writeFile(b("fixed/inner.txt"), "inner");
    ASSERT_EQ(::symlink("hello.txt", b("link").c_str()), 0);
    prepare();
    ASSERT_TRUE(t.start("sealed /locked.txt\nfixed /fixed\n"));
  }
  virtual void prepare() {}   // more in the base, or host flags, before the start
  void TearDown() override { t.stop(); }
  std::string at(const std::string& rel) const { return t.at(rel); }
  std::string b(const std::string& rel) const { return t.base + "/" + rel; }
  mountedTree t;
};

TEST_F(Mounted, BaseFilesReadBackByteForByte) {
  for (const char* f : {"hello.txt", "big.bin", "dir/sub/deep.txt", "link"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(readFile(at(f)), readFile(b(f)));
  }
  // Reads at odd offsets and across the end.
  std::string big = readFile(b("big.bin"));
  int fd = ::open(at("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (off_t off : {off_t(0), off_t(1), off_t(4095), off_t(1 << 20), off_t(big.size() - 10)}) {
    std::string buf(200000, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    ASSERT_GE(n, 0);
    EXPECT_EQ(buf.substr(0, size_t(n)), big.substr(size_t(off), buf.size())) << off;
  }
  char c;
  EXPECT_EQ(::pread(fd, &c, 1, off_t(big.size())), 0);
  ::close(fd);
  char target[64] = {};
  EXPECT_EQ(::readlink(at("link").c_str(), target, sizeof target), 9);
  EXPECT_STREQ(target, "hello.txt");
  EXPECT_EQ(namesIn(t.mnt), (std::set<std::string>{"big.bin", "dir", "fixed", "hello.txt", "link", "locked.txt"}));
  // Sequential reads are read ahead in stretches wider than the kernel's default.
  struct stat st{};
  ASSERT_EQ(::stat(t.mnt.c_str(), &st), 0);
  std::string raFile = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
  if (::access(raFile.c_str(), W_OK) == 0) {   // where the helper may set it
    EXPECT_EQ(readFile(raFile), "512\n");
  }
}

TEST_F(Mounted, WriteCopiesUp) {
  int fd = ::open(at("hello.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::write(fd, "again\n", 6), 6);
  ::close(fd);
  EXPECT_EQ(readFile(at("hello.txt")), "hello world\nagain\n");
  EXPECT_EQ(readFile(b("hello.txt")), "hello world\n");   // the base is never written
  int copies = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.scratch)) {
    copies += e.is_regular_file() && readFile(e.path()) == "hello world\nagain\n";
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(statOf(at("hello.txt")).st_size, 18);
}

// One step of a script of system calls on the mount: its errno, 0 for success.
struct step {
  std::string what;
  std::function<int()> run;
  int want;
};

void runSteps(const std::vector<step>& steps) {
  for (const auto& s : steps) {
    errno = 0;
    EXPECT_EQ(s.run(), s.want) << s.what << ": " << strerror(s.want);
  }
}

TEST_F(Mounted, ChangesGoThroughTheOverlay) {
  auto p = [&](const char* rel) { return at(rel); };
  auto create = [&](const char* rel, int flags) {
    return [=] {
      int fd = ::open(p(rel).c_str(), O_CREAT | O_WRONLY | flags, 0644);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    };
  };
  auto rename2 = [&](const char* from, const char* to, unsigned flags) {
    return [=] { return errOf(::renameat2(AT_FDCWD, p(from).c_str(), AT_FDCWD, p(to).c_str(), flags)); };
  };
  runSteps({
      {"mkdir", [&] { return errOf(::mkdir(p("new").c_str(), 0755)); }, 0},
      {"mkdir again", [&] { return errOf(::mkdir(p("new").c_str(), 0755)); }, EEXIST},
      {"create", create("new/f", O_EXCL), 0},
      {"create exclusive again", create("new/f", O_EXCL), EEXIST},
      {"create over existing", create("new/f", O_TRUNC), 0},
      {"rmdir non-empty", [&] { return errOf(::rmdir(p("new").c_str())); }, ENOTEMPTY},
      {"unlink dir", [&] { return errOf(::unlink(p("new").c_str())); }, EISDIR},
      {"rmdir file", [&] { return errOf(::rmdir(p("new/f").c_str())); }, ENOTDIR},
      {"unlink", [&] { return errOf(::unlink(p("new/f").c_str())); }, 0},
      {"unlink missing", [&] { return errOf(::unlink(p("new/f").c_str())); }, ENOENT},
      {"rmdir", [&] { return errOf(::rmdir(p("new").c_str())); }, 0},
      {"rename base file", rename2("hello.txt", "dir/moved.txt", 0), 0},
      {"rename noreplace", rename2("dir/moved.txt", "dir/a.txt", RENAME_NOREPLACE), EEXIST},
      {"rename exchange", rename2("dir/moved.txt", "dir/a.txt", RENAME_EXCHANGE), EINVAL},
      {"rename replacing", rename2("dir/b.txt", "dir/a.txt", 0), 0},
      {"rename dir into itself", rename2("dir", "dir/sub/x", 0), EINVAL},
      {"rename dir", rename2("dir/sub", "sub2", 0), 0},
      {"symlink", [&] { return errOf(::symlink("sub2/deep.txt", p("ln").c_str())); }, 0},
      {"symlink exists", [&] { return errOf(::symlink("x", p("ln").c_str())); }, EEXIST},
      {"hard link", [&] { return errOf(::link(p("dir/a.txt").c_str(), p("hard").c_str())); }, EPERM},
  });
  EXPECT_EQ(namesIn(t.mnt), (std::set<std::string>{"big.bin", "dir", "fixed", "link", "ln", "locked.txt", "sub2"}));
  EXPECT_EQ(namesIn(at("dir")), (std::set<std::string>{"a.txt", "moved.txt"}));
  EXPECT_EQ(readFile(at("dir/moved.txt")), "hello world\n");
  EXPECT_EQ(readFile(at("dir/a.txt")), "bb");
  EXPECT_EQ(readFile(at("ln")), "deep");
  char target[64] = {};
  EXPECT_EQ(::readlink(at("ln").c_str(), target, sizeof target), 13);
  EXPECT_STREQ(target, "sub2/deep.txt");
  EXPECT_TRUE(S_ISLNK(statOf(at("ln")).st_mode));
  // The base is untouched.
  EXPECT_EQ(namesIn(t.base), (std::set<std::string>{"big.bin", "dir", "fixed", "hello.txt", "link", "locked.txt"}));
  EXPECT_EQ(namesIn(b("dir")), (std::set<std::string>{"a.txt", "b.txt", "sub"}));
}

TEST_F(Mounted, AttributesSizesAndTimes) {
  ASSERT_EQ(::chmod(at("dir/a.txt").c_str(), 0640), 0);
  EXPECT_EQ(statOf(at("dir/a.txt")).st_mode, mode_t(S_IFREG | 0640));
  ASSERT_EQ(::chmod(at("dir").c_str(), 0700 | S_ISGID), 0);
  EXPECT_EQ(statOf(at("dir")).st_mode, mode_t(S_IFDIR | 0700 | S_ISGID));

  timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("dir/b.txt").c_str(), times, 0), 0);
  struct stat st = statOf(at("dir/b.txt"));
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_NEAR(double(st.st_mtim.tv_nsec), 250000000.0, 1000.0);
  timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("dir/b.txt").c_str(), now, 0), 0);
  EXPECT_GT(statOf(at("dir/b.txt")).st_mtim.tv_sec, 1500000000);

  ASSERT_EQ(::truncate(at("big.bin").c_str(), 5), 0);
  EXPECT_EQ(readFile(at("big.bin")), readFile(b("big.bin")).substr(0, 5));
  int fd = ::open(at("hello.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 3), 0);
  EXPECT_EQ(statOf(at("hello.txt")).st_size, 3);
  ASSERT_EQ(::fallocate(fd, 0, 0, 1 << 16), 0);
  struct stat fst {};
  ASSERT_EQ(::fstat(fd, &fst), 0);
  EXPECT_EQ(fst.st_size, 1 << 16);
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 0);
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::fdatasync(fd), 0);
  ::close(fd);
  EXPECT_EQ(readFile(b("hello.txt")), "hello world\n");
  EXPECT_EQ(readFile(b("big.bin")).size(), size_t(3 << 20) + 123);

  // A file unlinked while open keeps working through its descriptor.
  fd = ::open(at("dir/a.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::unlink(at("dir/a.txt").c_str()), 0);
  EXPECT_EQ(::pwrite(fd, "xyz", 3, 0), 3);
  EXPECT_EQ(::ftruncate(fd, 2), 0);
  EXPECT_EQ(::fchmod(fd, 0640), 0);
  EXPECT_EQ(::fstat(fd, &fst), 0);
  EXPECT_EQ(fst.st_size, 2);
  EXPECT_EQ(fst.st_mode & 0777, 0640u);
  EXPECT_EQ(::access(at("dir/a.txt").c_str(), F_OK), -1);
  ::close(fd);
}

TEST_F(Mounted, ExtendedAttributes) {
  const std::string f = at("dir/a.txt");
  char buf[64];
  EXPECT_EQ(::getxattr(f.c_str(), "user.a", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);
  ASSERT_EQ(::setxattr(f.c_str(), "user.a", "hello", 5, 0), 0) << strerror(errno);
  ASSERT_EQ(::setxattr(f.c_str(), "user.bb", "", 0, 0), 0);
  EXPECT_EQ(::getxattr(f.c_str(), "user.a", nullptr, 0), 5);
  EXPECT_EQ(::getxattr(f.c_str(), "user.a", buf, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(::getxattr(f.c_str(), "user.a", buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(::getxattr(f.c_str(), "user.bb", buf, sizeof buf), 0);
  EXPECT_EQ(::listxattr(f.c_str(), nullptr, 0), 15);
  EXPECT_EQ(::listxattr(f.c_str(), buf, 3), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(::listxattr(f.c_str(), buf, sizeof buf), 15);
  EXPECT_EQ(std::string(buf, 15), std::string("user.a\0user.bb\0", 15));
  EXPECT_EQ(::removexattr(f.c_str(), "user.a"), 0);
  EXPECT_EQ(::removexattr(f.c_str(), "user.a"), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::getxattr(f.c_str(), "security.selinux", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::setxattr(f.c_str(), "trusted.x", "1", 1, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::listxattr(at("hello.txt").c_str(), buf, sizeof buf), 0);

  // The create and replace flags, on a changed file and on one of Vorn's.
  struct {
    const char* file;
    const char* name;
    int flags;
    int err;
  } cases[] = {
      {"dir/a.txt", "user.bb", XATTR_CREATE, EEXIST},   {"dir/a.txt", "user.new", XATTR_REPLACE, ENODATA},
      {"dir/a.txt", "user.bb", XATTR_REPLACE, 0},       {"dir/a.txt", "user.new", XATTR_CREATE, 0},
      {"hello.txt", "user.x", XATTR_REPLACE, ENODATA}, {"hello.txt", "user.x", XATTR_CREATE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.name + " " + std::to_string(c.flags));
    int r = ::setxattr(at(c.file).c_str(), c.name, "z", 1, c.flags);
    EXPECT_EQ(r < 0 ? errno : 0, c.err);
  }
  EXPECT_EQ(::getxattr(f.c_str(), "user.bb", buf, sizeof buf), 1);   // the replace took
}

TEST_F(Mounted, SealedAndFixedEntriesRefuseChanges) {
  auto p = [&](const char* rel) { return at(rel); };
  auto openErr = [](const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  runSteps({
      {"write sealed", [&] { return openErr(p("locked.txt").c_str(), O_WRONLY); }, EPERM},
      {"truncate sealed", [&] { return errOf(::truncate(p("locked.txt").c_str(), 0)); }, EPERM},
      {"chmod sealed", [&] { return errOf(::chmod(p("locked.txt").c_str(), 0600)); }, EPERM},
      {"unlink sealed", [&] { return errOf(::unlink(p("locked.txt").c_str())); }, EPERM},
      {"rename sealed", [&] { return errOf(::rename(p("locked.txt").c_str(), p("x").c_str())); }, EPERM},
      {"xattr on sealed", [&] { return errOf(::setxattr(p("locked.txt").c_str(), "user.x", "1", 1, 0)); }, EPERM},
      {"vorn xattr on sealed", [&] { return errOf(::setxattr(p("locked.txt").c_str(), "user.vorn.x", "1", 1, 0)); }, 0},
      {"read sealed", [&] { return openErr(p("locked.txt").c_str(), O_RDONLY); }, 0},
      {"create in fixed", [&] { return openErr(p("fixed/new").c_str(), O_WRONLY | O_CREAT); }, EPERM},
      {"mkdir in fixed", [&] { return errOf(::mkdir(p("fixed/d").c_str(), 0755)); }, EPERM},
      {"symlink in fixed", [&] { return errOf(::symlink("x", p("fixed/l").c_str())); }, EPERM},
      {"unlink in fixed", [&] { return errOf(::unlink(p("fixed/inner.txt").c_str())); }, EPERM},
      {"rename out of fixed", [&] { return errOf(::rename(p("fixed/inner.txt").c_str(), p("out").c_str())); }, EPERM},
      {"rename into fixed", [&] { return errOf(::rename(p("hello.txt").c_str(), p("fixed/h").c_str())); }, EPERM},
      {"hard link", [&] { return errOf(::link(p("hello.txt").c_str(), p("h2").c_str())); }, EPERM},
  });
}

// A host that tells nothing of the base's own inode numbers: the helper numbers every name.
class MountedWithoutIds : public Mounted {
  void prepare() override { t.hostFlags.push_back("-ids=false"); }
};

TEST_F(MountedWithoutIds, InodeNumbersStayWhileKnownAndRenewOnTypeChange) {
  struct stat a = statOf(at("dir/a.txt"));
  EXPECT_GT(a.st_ino, firstIno);
  EXPECT_EQ(statOf(at("dir/a.txt")).st_ino, a.st_ino);
  EXPECT_EQ(statOf(t.mnt).st_ino, ino_t(FUSE_ROOT_ID));
  std::set<ino_t> seen;
  for (const char* f : {"dir", "dir/a.txt", "dir/b.txt", "dir/sub", "hello.txt", "link"}) seen.insert(statOf(at(f)).st_ino);
  EXPECT_EQ(seen.size(), 6u);
  // A listing shows the numbers the kernel was given.
  DIR* d = ::opendir(at("dir").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) == "a.txt") {
      EXPECT_EQ(e->d_ino, a.st_ino);
    }
  }
  ::closedir(d);
  // A rename keeps the number.
  ASSERT_EQ(::rename(at("dir/a.txt").c_str(), at("dir/c.txt").c_str()), 0);
  EXPECT_EQ(statOf(at("dir/c.txt")).st_ino, a.st_ino);
  // Replaced by a directory, the name gets a new number.
  ASSERT_EQ(::unlink(at("dir/c.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(at("dir/c.txt").c_str(), 0755), 0);
  struct stat c = statOf(at("dir/c.txt"));
  EXPECT_TRUE(S_ISDIR(c.st_mode));
  EXPECT_NE(c.st_ino, a.st_ino);
  EXPECT_GT(c.st_ino, a.st_ino);
}

// A base with an entry owned by someone else and a repository committed on the host.
class MountedHostRepo : public Mounted {
  void prepare() override {
    ASSERT_EQ(::lchown(b("dir/b.txt").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::mkdir(b("repo").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b("repo/lib").c_str(), 0755), 0);
    for (int i = 0; i < 20; i++) writeFile(b("repo/lib/f" + std::to_string(i) + ".c"), "int f;\n");
    writeFile(b("repo/main.c"), "int main;\n");
    std::string out;
    ASSERT_EQ(sh("git -c init.defaultBranch=main init -q && git add -A && "
                 "git -c user.name=t -c user.email=t@example.com commit -q -m first",
                 &out, b("repo")),
              0)
        << out;
  }
};

// Where the host tells them, a name shows the base's own number, owner and times, the same
// after the kernel forgot it and after a new mount; a new entry never gets one of those numbers.
TEST_F(MountedHostRepo, NumbersOwnersAndTimesAreTheBasesOwn) {
  const char* names[] = {"hello.txt", "dir", "dir/b.txt", "dir/sub/deep.txt", "link", "repo/main.c"};
  auto same = [&](const char* when) {
    for (const char* f : names) {
      SCOPED_TRACE(std::string(when) + " " + f);
      struct stat m = statOf(at(f)), h = statOf(b(f));
      ASSERT_NE(h.st_ino, 0u);
      EXPECT_EQ(m.st_ino, h.st_ino);
      EXPECT_EQ(m.st_uid, h.st_uid);
      EXPECT_EQ(m.st_gid, h.st_gid);
      EXPECT_EQ(m.st_mtim.tv_sec, h.st_mtim.tv_sec);
      EXPECT_EQ(m.st_mtim.tv_nsec, h.st_mtim.tv_nsec);
      EXPECT_EQ(m.st_ctim.tv_sec, h.st_ctim.tv_sec);
      EXPECT_EQ(m.st_ctim.tv_nsec, h.st_ctim.tv_nsec);
      EXPECT_EQ(m.st_size, S_ISDIR(h.st_mode) ? m.st_size : h.st_size);
    }
  };
  same("first");
  EXPECT_EQ(statOf(at("dir/b.txt")).st_uid, 1234u);
  DIR* d = ::opendir(at("dir").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) == "b.txt") {
      EXPECT_EQ(e->d_ino, statOf(b("dir/b.txt")).st_ino);
    }
  }
  ::closedir(d);
  hostCmd(t, "inval", {"entries", "/hello.txt", "/dir/b.txt", "/dir/sub", "/dir", "/link", "/repo"});
  same("forgotten");
  ASSERT_TRUE(test::eventually([&] { return ::umount2(t.mnt.c_str(), 0) == 0; }, 5));
  EXPECT_EQ(t.helper.wait(10), 0) << t.helper.stderrText();
  ASSERT_TRUE(t.mountHelper());
  same("mounted again");

  writeFile(at("new.txt"), "new");
  ASSERT_EQ(::mkdir(at("newdir").c_str(), 0755), 0);
  std::set<ino_t> baseNos;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(b(""), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    baseNos.insert(statOf(it->path()).st_ino);
  for (const char* f : {"new.txt", "newdir"}) {
    ino_t n = statOf(at(f)).st_ino;
    EXPECT_GT(n, firstIno) << f;
    EXPECT_FALSE(baseNos.contains(n)) << f;
  }
}

// git compares the stat data its index recorded on the host: with the base's own, nothing is
// re-read (diff-files names every entry whose stat data differs, without looking at contents)
// and a status changes nothing.
TEST_F(MountedHostRepo, ARepositoryFromTheHostNeedsNoRehash) {
  std::string out;
  ASSERT_EQ(sh("git -c safe.directory='*' diff-files --name-only", &out, at("repo")), 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(sh("GIT_OPTIONAL_LOCKS=0 git -c safe.directory='*' status --porcelain", &out, at("repo")), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(hostCmd(t, "diff", {}), "no changes\n");
}

// Offsets are what the listing handed out (the kernel may answer from the listing it kept); no
// two listings share one, so the kernel can never join two of them into one.
TEST_F(Mounted, DirectoryOffsetsAndSeeks) {
  auto readAll = [](DIR* d) {
    std::vector<std::pair<std::string, long>> out;
    while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name, long(e->d_off));
    return out;
  };
  auto offsetsRise = [](const std::vector<std::pair<std::string, long>>& l) {
    for (size_t i = 1; i < l.size(); i++)
      if (l[i].second <= l[i - 1].second) return false;
    return !l.empty() && l[0].second > 0;
  };
  DIR* d = ::opendir(at("dir").c_str());
  ASSERT_NE(d, nullptr);
  auto first = readAll(d);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(offsetsRise(first));
  // A file made now is not part of this open's listing; a rewind lists again.
  test::writeFile(at("dir/new.txt"), "n");
  ::seekdir(d, first[0].second);
  auto tail = readAll(d);
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, long>>(first.begin() + 1, first.end())));
  ::rewinddir(d);
  auto again = readAll(d);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_TRUE(offsetsRise(again));
  for (const auto& e : first)
    for (const auto& f : again) EXPECT_NE(e.second, f.second) << "two listings share an offset";
  ::seekdir(d, again[1].second);
  auto rest = readAll(d);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], again[2]);
  ::seekdir(d, again[3].second);
  EXPECT_TRUE(readAll(d).empty());
  ::closedir(d);
  // A new open sees the new entry too, and takes an offset of the listing it may be given.
  EXPECT_EQ(namesIn(at("dir")), (std::set<std::string>{"a.txt", "b.txt", "new.txt", "sub"}));
  d = ::opendir(at("dir").c_str());
  ASSERT_NE(d, nullptr);
  ::seekdir(d, again[1].second);
  EXPECT_EQ(readAll(d).size(), 2u);
  ::closedir(d);
  // An offset no listing handed out ends the listing or is refused.
  int fd = ::open(at("dir/sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  char buf[4096];
  long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
  EXPECT_TRUE(n == 0 || (n == -1 && errno == EINVAL)) << n;
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_GT(::syscall(SYS_getdents64, fd, buf, sizeof buf), 0);
  ::close(fd);
  // An empty directory ends at once.
  ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
  EXPECT_TRUE(namesIn(at("empty")).empty());
}

// Listings are kept for the reads that go on from them, within bounds: a read that goes on after
// its listing was dropped gets the rest of a new one, every name once.
TEST_F(Mounted, AReadGoesOnAfterItsListingWasDropped) {
  auto names = [](int fd, size_t bufSize, size_t calls, std::vector<std::string>& out) {
    std::vector<char> buf(bufSize);
    for (size_t c = 0; c < calls; c++) {
      long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
      if (n <= 0) return n;
      for (long at = 0; at < n;) {
        auto* e = reinterpret_cast<const dirent64*>(buf.data() + at);
        out.emplace_back(e->d_name);
        at += e->d_reclen;
      }
    }
    return 1L;
  };
  ASSERT_EQ(::mkdir(at("big").c_str(), 0755), 0);
  std::set<std::string> want;
  for (int i = 0; i < 300; i++) {
    want.insert("f" + std::to_string(i));
    test::writeFile(at("big/f" + std::to_string(i)), "");
  }
  int big = ::open(at("big").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(big, 0);
  std::vector<std::string> seen;
  ASSERT_EQ(names(big, 512, 1, seen), 1);
  ASSERT_LT(seen.size(), 300u);
  // More listings begun and never finished than the helper keeps.
  for (int i = 0; i < 1100; i++) {
    std::string d = at("spread" + std::to_string(i));
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    test::writeFile(d + "/x", "");
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> one;
    EXPECT_EQ(names(fd, 4096, 1, one), 1);
    ::close(fd);
  }
  EXPECT_EQ(names(big, 4096, 1000, seen), 0);
  ::close(big);
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
}

// A listing hands the kernel every base entry with its attributes, so a walk that stats what it
// lists (ls -lR, git status) costs no lookups and no requests to Vorn beyond the listings.
TEST_F(Mounted, ListingsAnswerTheWalksLookups) {
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0);
  writeFile(at("made/new.txt"), "n");
  ASSERT_EQ(sh("echo 2 > /proc/sys/vm/drop_caches"), 0);   // the kernel forgets what it looked up
  test::ask(t, {{"q", "stats"}, {"reset", true}});
  std::string out;
  ASSERT_EQ(sh("ls -lRa " + t.mnt, &out), 0) << out;
  for (const char* name : {"hello.txt", "deep.txt", "new.txt", "inner.txt"})
    EXPECT_NE(out.find(name), std::string::npos) << name;
  test::json s = test::ask(t, {{"q", "stats"}, {"reset", false}})["stats"];
  // The two left are the entries the overlay made: their listing has no attributes to give.
  EXPECT_LE(s.value("k.Lookup", 0), 2) << s.dump();
  EXPECT_LE(s.value("m.stat", 0), 1) << s.dump();   // the root's own attributes: no listing holds them
}

// Where Vorn keeps a base file is asked once, and again only after Vorn says the file changed.
// A host that promises neither whole listings nor backing paths that open as they stand: every
// open and every name a listing lacks is Vorn's to answer.
class MountedAskingVorn : public Mounted {
  void prepare() override { t.hostFlags = {"-complete=false", "-direct=false"}; }
};

TEST_F(MountedAskingVorn, OpenAnswersAreKeptUntilVornSaysTheFileChanged) {
  auto asked = [&] { return test::ask(t, {{"q", "stats"}})["stats"].value("m.open", 0); };
  ASSERT_EQ(readFile(at("dir/a.txt")), "a");
  int first = asked();
  ASSERT_GE(first, 1);
  for (int i = 0; i < 3; i++) ASSERT_EQ(readFile(at("dir/a.txt")), "a");
  EXPECT_EQ(asked(), first);
  writeFile(b("dir/a.txt"), "changed");
  test::hostCmd(t, "inval", {"paths", "/dir/a.txt"});
  EXPECT_TRUE(test::eventually([&] { return readFile(at("dir/a.txt")) == "changed"; }, 5));
  EXPECT_EQ(asked(), first + 1);
}

TEST_F(MountedAskingVorn, NamesAListingLacksAreAskedOfVorn) {
  auto stats = [&] { return test::ask(t, {{"q", "stats"}})["stats"]; };
  ASSERT_EQ(readFile(at("dir/a.txt")), "a");
  EXPECT_EQ(statOf(at("dir/none")).st_ino, 0u);
  json s = stats();
  EXPECT_EQ(s.value("m.open", 0), 1);
  EXPECT_EQ(s.value("stat.missing", 0), 1);
  EXPECT_EQ(s.value("open.listed", 0) + s.value("stat.spared", 0), 0);
}

// Where the host promises both (whole listings only while it watches the base), a listed file
// opens and a name its listing lacks is absent without a request; what is no regular file now,
// or came since, is asked after all.
class MountedWatching : public Mounted {
  void prepare() override {
    t.hostFlags = {"-watch=true"};
    ASSERT_EQ(::mkfifo(b("dir/fifo").c_str(), 0644), 0);   // listed with the rest
  }
};

TEST_F(MountedWatching, ListedFilesOpenAndAbsentNamesAnswerWithoutAskingVorn) {
  auto stats = [&] { return test::ask(t, {{"q", "stats"}})["stats"]; };
  ASSERT_EQ(readFile(at("dir/a.txt")), "a");
  int stats0 = stats().value("m.stat", 0);   // the way down to dir may take some
  EXPECT_EQ(statOf(at("dir/none")).st_ino, 0u);
  json s = stats();
  EXPECT_EQ(s.value("m.open", 0), 0);
  EXPECT_EQ(s.value("m.stat", 0), stats0);
  EXPECT_GE(s.value("open.listed", 0), 1);
  EXPECT_EQ(s.value("stat.spared", 0), 1);

  // A FIFO listed as a file must not hold the open: it is Vorn's to refuse.
  int code = sh("timeout 5 cat " + at("dir/fifo"));
  EXPECT_NE(code, 0);
  EXPECT_NE(code, 124);
  EXPECT_EQ(stats().value("m.open", 0), 1);

  // A name that comes later shows once the watch has told of it.
  writeFile(b("dir/late.txt"), "late");
  EXPECT_TRUE(test::eventually([&] { return readFile(at("dir/late.txt")) == "late"; }, 5));
}

// A failed lookup is kept by the kernel, and every way a name can come outside the kernel's
// own calls makes it forget that at once (a push as soon as it is handled).
TEST_F(Mounted, AbsentNamesAreKeptUntilTheNameComes) {
  struct kase {
    const char* name;
    const char* path;
    std::function<void()> make;
  };
  const kase cases[] = {
      {"Vorn tells of a new base file", "dir/new.txt",
       [&] {
         writeFile(b("dir/new.txt"), "new");
         test::hostCmd(t, "inval", {"entries", "/dir/new.txt"});
       }},
      {"Vorn makes a directory", "dir/made",
       [&] { test::ask(t, {{"q", "op"}, {"req", {{"op", "mkdir"}, {"p", "/dir/made"}, {"mode", 0755}}}}); }},
      {"Vorn renames onto the name", "dir/sub/moved.txt",
       [&] {
         test::ask(t, {{"q", "op"}, {"req", {{"op", "rename"}, {"from", "/dir/b.txt"}, {"to", "/dir/sub/moved.txt"}}}});
       }},
      {"a file made through the mount", "dir/sub/made.txt", [&] { writeFile(at("dir/sub/made.txt"), "m"); }},
  };
  auto lookups = [&] { return test::ask(t, {{"q", "stats"}})["stats"].value("k.Lookup", 0); };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statOf(at(c.path)).st_ino, 0u);
    int before = lookups();
    EXPECT_EQ(statOf(at(c.path)).st_ino, 0u);
    EXPECT_EQ(lookups(), before);   // the kernel kept the answer
    c.make();
    EXPECT_TRUE(test::eventually([&] { return statOf(at(c.path)).st_ino != 0; }, 5));
  }
  // A sidecar comes with its owner, unasked: its absence is never kept.
  writeFile(b("dir/.a.txt.txt"), "side");
  test::hostCmd(t, "inval", {"entries", "/dir/.a.txt.txt"});
  ASSERT_TRUE(test::eventually([&] { return statOf(at("dir/.a.txt.txt")).st_ino != 0; }, 5));
  EXPECT_EQ(statOf(at("dir/.c.txt.txt")).st_ino, 0u);
  ASSERT_EQ(::rename(at("dir/a.txt").c_str(), at("dir/c.txt").c_str()), 0);
  EXPECT_EQ(readFile(at("dir/.c.txt.txt")), "side");
}

TEST_F(Mounted, StatfsIsTheScratchShares) {
  struct statvfs m {}, s {};
  ASSERT_EQ(::statvfs(t.mnt.c_str(), &m), 0);
  ASSERT_EQ(::statvfs(t.scratch.c_str(), &s), 0);
  EXPECT_EQ(m.f_blocks, s.f_blocks);
  EXPECT_EQ(m.f_bsize, s.f_bsize);
  EXPECT_EQ(m.f_frsize, s.f_frsize);
  EXPECT_EQ(m.f_files, s.f_files);
  EXPECT_EQ(m.f_namemax, s.f_namemax);
}

TEST_F(Mounted, LocksBelongToOpenFiles) {
  const std::string f = at("dir/a.txt");
  int fd1 = ::open(f.c_str(), O_RDWR);
  int fd2 = ::open(f.c_str(), O_RDWR);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(::flock(fd1, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(::flock(fd2, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(::flock(fd1, LOCK_UN), 0);
  EXPECT_EQ(::flock(fd2, LOCK_EX | LOCK_NB), 0);
  ::close(fd2);

  struct flock wr {};
  wr.l_type = F_WRLCK;
  wr.l_whence = SEEK_SET;
  wr.l_len = 10;
  ASSERT_EQ(::fcntl(fd1, F_SETLK, &wr), 0) << strerror(errno);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(f.c_str(), O_RDWR);
    struct flock l = wr;
    if (::fcntl(fd, F_SETLK, &l) == 0) ::_exit(1);   // must conflict
    struct flock q = wr;
    if (::fcntl(fd, F_GETLK, &q) != 0 || q.l_type != F_WRLCK) ::_exit(2);
    l = wr;
    if (::fcntl(fd, F_SETLKW, &l) != 0) ::_exit(3);   // waits for the parent's unlock
    ::_exit(0);
  }
  ::usleep(100000);
  wr.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd1, F_SETLK, &wr), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fd1);
}

TEST_F(Mounted, ParallelChangesEndInTheExpectedTree) {
  constexpr int kThreads = 4, kRounds = 60;
  ASSERT_EQ(::mkdir(at("shared").c_str(), 0755), 0);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  auto fail = [&](const std::string& what) {
    if (failures++ < 5) ADD_FAILURE() << what << ": " << strerror(errno);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; w++) {
    threads.emplace_back([&, w] {
      std::string own = at("t" + std::to_string(w));
      if (::mkdir(own.c_str(), 0755) != 0) return fail("mkdir " + own);
      for (int i = 0; i < kRounds; i++) {
        std::string tag = std::to_string(w) + "-" + std::to_string(i);
        std::string f = own + "/f" + std::to_string(i);
        writeFile(f, "content " + tag);
        if (readFile(f) != "content " + tag) fail("read back " + f);
        std::string g = at("shared/g" + tag);
        if (::rename(f.c_str(), g.c_str()) != 0) fail("rename " + f);
        if (i % 3 == 0 && ::unlink(g.c_str()) != 0) fail("unlink " + g);
        if (i % 5 == 0) {
          std::string d = own + "/d" + std::to_string(i);
          if (::mkdir(d.c_str(), 0755) != 0 || ::rmdir(d.c_str()) != 0) fail("mkdir/rmdir " + d);
        }
        if (i % 7 == 0) {
          // Rewrite a base file's copy from every thread.
          int fd = ::open(at("big.bin").c_str(), O_WRONLY);
          if (fd < 0 || ::pwrite(fd, "x", 1, w) != 1) fail("write big.bin");
          if (fd >= 0) ::close(fd);
        }
      }
    });
  }
  std::thread lister([&] {
    while (!stop) {
      namesIn(at("shared"));
      statOf(at("shared"));
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  lister.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> want;
  for (int w = 0; w < kThreads; w++) {
    EXPECT_TRUE(namesIn(at("t" + std::to_string(w))).empty());
    for (int i = 0; i < kRounds; i++) {
      if (i % 3 != 0) want.insert("g" + std::to_string(w) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(namesIn(at("shared")), want);
  for (const auto& name : want) EXPECT_EQ(readFile(at("shared/" + name)), "content " + name.substr(1));
  EXPECT_EQ(readFile(at("big.bin")).substr(0, kThreads), std::string(kThreads, 'x'));
}

TEST_F(Mounted, GitRepository) {
  const std::string repo = at("repo");
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main ";
  std::string out;
  ASSERT_EQ(sh(git + "init -q", &out, repo), 0) << out;
  writeFile(repo + "/one.c", "int one;\n");
  ASSERT_EQ(::mkdir((repo + "/lib").c_str(), 0755), 0);
  writeFile(repo + "/lib/two.c", "int two;\n");
  ASSERT_EQ(sh(git + "add -A", &out, repo), 0) << out;
  ASSERT_EQ(sh(git + "commit -q -m first", &out, repo), 0) << out;
  ASSERT_EQ(sh(git + "status --porcelain", &out, repo), 0) << out;
  EXPECT_EQ(out, "");
  writeFile(repo + "/one.c", "int one = 1;\n");
  ASSERT_EQ(sh(git + "status --porcelain", &out, repo), 0) << out;
  EXPECT_EQ(out, " M one.c\n");
  ASSERT_EQ(sh(git + "commit -q -am second && " + git + "log --oneline | wc -l", &out, repo), 0) << out;
  EXPECT_EQ(out, "2\n");
  ASSERT_EQ(sh(git + "fsck", &out, repo), 0) << out;
}

TEST_F(Mounted, CompileAndRunACProgram) {
  const std::string src = at("prog");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  writeFile(src + "/main.c", "#include <stdio.h>\n#include \"greet.h\"\nint main(void) { puts(GREETING); return 3; }\n");
  writeFile(src + "/greet.h", "#define GREETING \"hello from the mount\"\n");
  std::string out;
  ASSERT_EQ(sh("gcc -O1 -o hello main.c", &out, src), 0) << out;
  EXPECT_EQ(sh("./hello", &out, src), 3);
  EXPECT_EQ(out, "hello from the mount\n");
}

TEST_F(Mounted, TarExtractsAnIdenticalTree) {
  // The original: nested directories, odd names, a link, an empty file and a large one.
  const std::string orig = t.dir + "/orig";
  for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/empty dir"}) ::mkdir((orig + d).c_str(), 0755);
  writeFile(orig + "/a/one.txt", "one\n");
  writeFile(orig + "/a/b/zero", "");
  writeFile(orig + "/a/b/c/big", randomBytes(700000, 3));
  writeFile(orig + "/a/b/name with spaces", "s");
  ASSERT_EQ(::symlink("../one.txt", (orig + "/a/b/up").c_str()), 0);
  writeFile(orig + "/a/private", "p");
  writeFile(orig + "/a/run.sh", "#!/bin/sh\n");
  ::chmod((orig + "/a/private").c_str(), 0600);
  ::chmod((orig + "/a/run.sh").c_str(), 0755);
  std::string out;
  ASSERT_EQ(sh("tar -cf " + t.dir + "/t.tar -C " + orig + " .", &out), 0) << out;
  ASSERT_EQ(::mkdir(at("x").c_str(), 0755), 0);
  ASSERT_EQ(sh("tar -xf " + t.dir + "/t.tar -C " + at("x"), &out), 0) << out;
  EXPECT_EQ(sh("diff -r --no-dereference " + orig + " " + at("x"), &out), 0) << out;
  // Modes as tar made them.
  for (const char* f : {"/a/private", "/a/run.sh", "/a/one.txt", "/a/b"}) {
    struct stat want, got;
    ASSERT_EQ(::lstat((orig + f).c_str(), &want), 0);
    ASSERT_EQ(::lstat((at("x") + f).c_str(), &got), 0) << f;
    EXPECT_EQ(got.st_mode, want.st_mode) << f;
  }
}

std::string preadAll(int fd) {
  std::string out, buf(65536, '\0');
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) return out;
    out.append(buf, 0, size_t(n));
    off += n;
  }
}

TEST_F(Mounted, OpenFilesSeeEveryChangeAfterACopyUp) {
  const std::string f = at("hello.txt");
  int r = ::open(f.c_str(), O_RDONLY);   // opened while the file is still Vorn's
  ASSERT_GE(r, 0);
  EXPECT_EQ(preadAll(r), "hello world\n");
  int w = ::open(f.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "more\n", 5), 5);
  EXPECT_EQ(preadAll(r), "hello world\nmore\n");
  int w2 = ::open(f.c_str(), O_WRONLY);   // in place, through another open
  ASSERT_EQ(::pwrite(w2, "HELLO", 5, 0), 5);
  ::close(w2);
  EXPECT_EQ(preadAll(r), "HELLO world\nmore\n");
  // A follower reading on from where it stopped sees each append.
  char buf[64];
  ASSERT_EQ(::lseek(r, 0, SEEK_END), 17);
  for (const char* line : {"one\n", "two\n"}) {
    ASSERT_EQ(::write(w, line, 4), 4);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(0, ::read(r, buf, sizeof buf)))), line);
  }
  ::close(r);
  ::close(w);
  EXPECT_EQ(readFile(b("hello.txt")), "hello world\n");   // the base stays as it was

  // Two appending processes, and a reader that opened the file before either: nothing is lost.
  const std::string g = at("dir/b.txt");
  int reader = ::open(g.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::vector<test::proc> writers;
  for (const char* tag : {"x", "y"})
    writers.push_back(test::spawn(
        {"/bin/sh", "-c", std::string("for i in $(seq 200); do echo ") + tag + "$i >> '" + g + "'; done"}));
  for (auto& p : writers) ASSERT_EQ(p.wait(60), 0);
  std::string all = preadAll(reader);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 400);
  EXPECT_EQ(all.substr(0, 2), "bb");
  for (const char* want : {"x1\n", "x200\n", "y1\n", "y200\n"}) EXPECT_NE(all.find(want), std::string::npos) << want;
  EXPECT_EQ(all, readFile(g));
  ::close(reader);
}

// Runs fn in a forked child and gives its exit status; the child only makes system calls.
pid_t forkDo(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}

int exitOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A new file comes open with the access and appending the caller asked for, no more.
TEST_F(Mounted, CreateGivesTheAccessAskedFor) {
  struct {
    const char* name;
    int flags;
    bool reads, writes;
  } cases[] = {
      {"ro", O_RDONLY, true, false},
      {"wo", O_WRONLY, false, true},
      {"rw", O_RDWR, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open(at(c.name).c_str(), c.flags | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    char b;
    EXPECT_EQ(::read(fd, &b, 1) == 0, c.reads);
    EXPECT_EQ(::write(fd, "x", 1) == 1, c.writes);
    ::close(fd);
  }
  int fd = ::open(at("ap").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "ab", 2), 2);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(::write(fd, "c", 1), 1);
  ::close(fd);
  EXPECT_EQ(readFile(at("ap")), "abc");
}

// The mount's own files are served straight from the scratch share where the kernel allows it;
// every open, mapping and stat of one file agrees however each is served.
TEST_F(Mounted, OwnFilesAgreeAcrossOpensAndMappings) {
  const std::string f = at("made.txt");
  int w = ::open(f.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "0123456789", 10), 10);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  int r = ::open(f.c_str(), O_RDONLY);
  EXPECT_EQ(preadAll(r), "0123456789");
  void* m = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0);
  ASSERT_NE(m, MAP_FAILED);
  std::memcpy(m, "AB", 2);
  EXPECT_EQ(preadAll(r), "AB23456789");
  ::munmap(m, 10);
  ASSERT_EQ(::ftruncate(w, 4), 0);
  EXPECT_EQ(preadAll(r), "AB23");
  ::close(r);
  ::close(w);
  EXPECT_EQ(readFile(f), "AB23");

  // Vorn's file opened first, its copy after and beside it: all of them agree.
  const std::string g = at("dir/a.txt");
  int base = ::open(g.c_str(), O_RDONLY);
  int own = ::open(g.c_str(), O_RDWR);
  ASSERT_GE(base, 0);
  ASSERT_GE(own, 0);
  ASSERT_EQ(::pwrite(own, "Z", 1, 0), 1);
  EXPECT_EQ(preadAll(base).substr(0, 1), "Z");
  ::close(base);
  int again = ::open(g.c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  EXPECT_EQ(preadAll(again), preadAll(own));
  ::close(again);
  ::close(own);
  int last = ::open(g.c_str(), O_RDWR);
  ASSERT_EQ(::pwrite(last, "Y", 1, 0), 1);
  ::close(last);
  EXPECT_EQ(readFile(g).substr(0, 1), "Y");
}

void onAlarm(int) {}

TEST_F(Mounted, WaitingLocksHoldNoRequestLoop) {
  const std::string f = at("dir/a.txt");
  int holder = ::open(f.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  ASSERT_EQ(::fcntl(holder, F_SETLK, &whole), 0);

  // More waiters than the mount has request loops, half on flock, half on record locks. Each
  // writes one byte once it has the lock, then lets go by exiting.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  constexpr int kWaiters = 200;
  std::vector<pid_t> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.push_back(forkDo([&, i] {
      int fd = ::open(f.c_str(), O_RDWR);
      if (fd < 0) return 10;
      struct flock l = whole;
      if ((i % 2 ? ::flock(fd, LOCK_EX) : ::fcntl(fd, F_SETLKW, &l)) != 0) return 11;
      return ::write(pipefd[1], "x", 1) == 1 ? 0 : 12;
    }));
  }
  // One waiter is killed while it waits; another gets a signal and must see EINTR.
  pid_t killed = forkDo([&] {
    int fd = ::open(f.c_str(), O_RDWR);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
  pid_t interrupted = forkDo([&] {
    struct sigaction sa {};
    sa.sa_handler = onAlarm;   // no SA_RESTART: the wait must end
    ::sigaction(SIGALRM, &sa, nullptr);
    int fd = ::open(f.c_str(), O_RDWR);
    ::alarm(1);
    struct flock l = whole;
    return fd >= 0 && ::fcntl(fd, F_SETLKW, &l) == -1 && errno == EINTR ? 0 : 1;
  });
  ::usleep(500000);
  ::kill(killed, SIGKILL);
  EXPECT_EQ(exitOf(killed), 128 + SIGKILL);
  EXPECT_EQ(exitOf(interrupted), 0);

  // The mount answers everyone else meanwhile, the holder's own files included.
  std::string out;
  EXPECT_EQ(sh("timeout 10 ls " + at("dir") + " && timeout 10 cat " + at("hello.txt"), &out), 0) << out;
  EXPECT_EQ(out, "a.txt\nb.txt\nsub\nhello world\n");
  // A flush of the locked file; from another process, as a close here would let go of the
  // holder's record lock.
  EXPECT_EQ(exitOf(forkDo([&] {
              int other = ::open(f.c_str(), O_RDONLY);
              return other >= 0 && ::close(other) == 0 ? 0 : 1;
            })),
            0);
  char c;
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::read(pipefd[0], &c, 1), -1) << "a waiter got the lock while it was held";

  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  whole.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(holder, F_SETLK, &whole), 0);
  for (pid_t w : waiters) EXPECT_EQ(exitOf(w), 0);
  int got = 0;
  while (::read(pipefd[0], &c, 1) == 1) got++;
  EXPECT_EQ(got, kWaiters);
  ::close(pipefd[0]);
  ::close(pipefd[1]);

  // Nobody, the killed waiter included, left a lock behind (their releases come after they exit).
  int fd = ::open(f.c_str(), O_RDWR);
  EXPECT_TRUE(test::eventually([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }));
  whole.l_type = F_WRLCK;
  EXPECT_TRUE(test::eventually([&] { return ::fcntl(fd, F_SETLK, &whole) == 0; }));
  ::close(fd);
  ::close(holder);
}

// What a process sees of record locks on f, row by row: 0 for success or an errno, or a fact.
std::vector<std::pair<std::string, int>> recordLockFacts(const std::string& f) {
  auto inChild = [](const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  };
  auto lock = [](int fd, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_len = 10;
    return ::fcntl(fd, F_SETLK, &l) == 0 ? 0 : errno;
  };
  auto probe = [](int fd, struct flock& q) {
    q = {};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    q.l_len = 10;
    return ::fcntl(fd, F_GETLK, &q) == 0 ? 0 : errno;
  };
  std::vector<std::pair<std::string, int>> out;
  int fd1 = ::open(f.c_str(), O_RDWR);
  int fd2 = ::open(f.c_str(), O_RDWR);
  pid_t self = ::getpid();
  out.push_back({"lock", lock(fd1, F_WRLCK)});
  out.push_back({"child on the shared descriptor", inChild([&] { return lock(fd1, F_WRLCK); })});
  out.push_back({"child sees the holder's pid", inChild([&] {
                   struct flock q;
                   return probe(fd1, q) == 0 && q.l_type == F_WRLCK && q.l_pid == self ? 0 : 1;
                 })});
  out.push_back({"second open, same process", lock(fd2, F_WRLCK)});
  struct flock q;
  out.push_back({"own locks are not reported", probe(fd2, q) == 0 && q.l_type == F_UNLCK ? 0 : 1});
  ::close(fd2);   // lets go of every lock this process holds on the file
  out.push_back({"after closing the other descriptor", inChild([&] {
                   int fd = ::open(f.c_str(), O_RDWR);
                   return lock(fd, F_WRLCK);
                 })});
  ::close(fd1);
  return out;
}

TEST_F(Mounted, RecordLocksFollowTheirOwner) {
  const std::vector<std::pair<std::string, int>> want = {
      {"lock", 0},
      {"child on the shared descriptor", EAGAIN},
      {"child sees the holder's pid", 0},
      {"second open, same process", 0},
      {"own locks are not reported", 0},
      {"after closing the other descriptor", 0},
  };
  writeFile(at("new.txt"), "fresh");
  for (const std::string& f : {b("dir/b.txt"), at("dir/a.txt"), at("new.txt")}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(recordLockFacts(f), want);
  }
}

TEST_F(Mounted, LocksHoldAcrossACopyUp) {
  const std::string f = at("hello.txt");
  int r = ::open(f.c_str(), O_RDONLY);   // Vorn's file
  ASSERT_EQ(::flock(r, LOCK_EX), 0);
  int w = ::open(f.c_str(), O_RDWR);   // makes the copy
  ASSERT_GE(w, 0);
  EXPECT_EQ(::flock(w, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(r);
  // The kernel sends the release that drops a flock after close returns.
  EXPECT_TRUE(test::eventually([&] { return ::flock(w, LOCK_EX | LOCK_NB) == 0; }));
  ::close(w);
}

TEST_F(Mounted, TwoProcessesShareOneSqliteDatabase) {
  const std::string script = t.dir + "/db.py";
  writeFile(script, R"PY(import sqlite3, sys
db, mode, tag = sys.argv[1], sys.argv[2], sys.argv[3]
c = sqlite3.connect(db, timeout=60)
if tag == "setup":  # switching the journal waits for no one: done once, before the writers
    c.execute("pragma journal_mode=" + mode)
    c.execute("create table t(v text)")
    sys.exit(0)
for i in range(100):
    with c:
        c.execute("insert into t values (?)", (tag + str(i),))
)PY");
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    std::string db = at(std::string("db-") + mode);
    writeFile(db, "");
    test::proc setup = test::spawn({"/usr/bin/env", "python3", script, db, mode, "setup"});
    ASSERT_EQ(setup.wait(60), 0) << setup.stderrText();
    std::vector<test::proc> ps;
    for (const char* tag : {"a", "b"}) ps.push_back(test::spawn({"/usr/bin/env", "python3", script, db, mode, tag}));
    for (auto& p : ps) EXPECT_EQ(p.wait(120), 0) << p.stderrText();
    std::string out;
    EXPECT_EQ(sh("python3 -c \"import sqlite3; c = sqlite3.connect('" + db +
                     "'); print(c.execute('pragma integrity_check').fetchone()[0], "
                     "c.execute('select count(*) from t').fetchone()[0])\"",
                 &out),
              0);
    EXPECT_EQ(out, "ok 200\n");
  }
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

TEST_F(Mounted, DirectoryTimesFollowTheirEntries) {
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0);
  struct row {
    const char* dir;   // whose times must move
    std::function<int()> change;
  } rows[] = {
      {"dir", [&] { return ::close(::open(at("dir/new").c_str(), O_CREAT | O_WRONLY, 0644)); }},
      {"dir", [&] { return ::unlink(at("dir/a.txt").c_str()); }},
      {"dir/sub", [&] { return ::mkdir(at("dir/sub/d").c_str(), 0755); }},
      {"made", [&] { return ::rename(at("dir/new").c_str(), at("made/moved").c_str()); }},
      {"dir", [&] { return ::rename(at("dir/b.txt").c_str(), at("dir/c.txt").c_str()); }},
      {"made", [&] { return ::symlink("x", at("made/l").c_str()); }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.dir);
    struct stat old = statOf(at(r.dir));
    ASSERT_EQ(r.change(), 0) << strerror(errno);
    struct stat now = statOf(at(r.dir));
    EXPECT_TRUE(before(old.st_mtim, now.st_mtim));
    EXPECT_TRUE(before(old.st_ctim, now.st_ctim));
  }
  // A program that caches a directory's listing by its time sees a module written after it looked.
  std::string out;
  EXPECT_EQ(sh("python3 -c \"import sys; sys.path.insert(0, '" + at("dir/sub") +
                   "')\ntry:\n  import freshmod\nexcept ImportError:\n  pass\n"
                   "open('" + at("dir/sub/freshmod.py") + "', 'w').write('X = 42')\n"
                   "import freshmod; print(freshmod.X)\"",
               &out),
            0)
      << out;
  EXPECT_EQ(out, "42\n");
}

TEST_F(Mounted, NamesLongerThan255BytesAreRefused) {
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0);
  for (const char* dir : {"made", "dir"}) {   // made here, and Vorn's
    for (size_t len : {size_t(256), size_t(300), size_t(1000)}) {
      SCOPED_TRACE(std::string(dir) + " " + std::to_string(len));
      std::string p = at(std::string(dir) + "/" + std::string(len, 'n'));
      EXPECT_EQ(errOf(::mkdir(p.c_str(), 0755)), ENAMETOOLONG);
      EXPECT_EQ(errOf(::open(p.c_str(), O_CREAT | O_WRONLY, 0644)), ENAMETOOLONG);
      EXPECT_EQ(errOf(::symlink("x", p.c_str())), ENAMETOOLONG);
      EXPECT_EQ(errOf(::rename(at("dir/a.txt").c_str(), p.c_str())), ENAMETOOLONG);
      EXPECT_EQ(errOf(::access(p.c_str(), F_OK)), ENAMETOOLONG);
    }
    std::string ok = at(std::string(dir) + "/" + std::string(255, 'k'));
    EXPECT_EQ(::mkdir(ok.c_str(), 0755), 0) << dir;
    writeFile(ok + "/" + std::string(255, 'f'), "fits");
    EXPECT_EQ(readFile(ok + "/" + std::string(255, 'f')), "fits");
  }
  EXPECT_EQ(namesIn(at("made")).size(), 1u);   // nothing half-made
  EXPECT_EQ(readFile(at("dir/a.txt")), "a");
}

TEST_F(Mounted, OwnFilesAreNeverFollowedThroughALink) {
  writeFile(at("mine.txt"), "mine");
  std::string backing;
  for (const auto& e : std::filesystem::directory_iterator(t.scratch))
    if (e.path().filename().string().size() == 36) backing = e.path();
  ASSERT_FALSE(backing.empty());
  const std::string outside = t.dir + "/outside";
  writeFile(outside, "keep");
  ASSERT_EQ(::unlink(backing.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), backing.c_str()), 0);
  EXPECT_EQ(errOf(::open(at("mine.txt").c_str(), O_WRONLY | O_TRUNC)), ELOOP);
  EXPECT_EQ(errOf(::open(at("mine.txt").c_str(), O_RDONLY)), ELOOP);
  EXPECT_NE(::truncate(at("mine.txt").c_str(), 0), 0);
  ::chmod(at("mine.txt").c_str(), 0600);
  EXPECT_EQ(readFile(outside), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ---- A host that is slow, stopped or out of room. ----

class StuckHost : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
    ::mkdir((t.base + "/dir").c_str(), 0755);
    for (const char* f : {"dir/a", "dir/b", "one", "two", "three", "shared"}) writeFile(t.base + "/" + f, f);
  }
  void TearDown() override {
    if (t.host.pid > 0) t.host.kill(SIGCONT);
    t.stop();
  }
  std::string at(const std::string& rel) const { return t.at(rel); }
  mountedTree t;
};

TEST_F(StuckHost, CachedCallsAnswerWhileVornDoesNot) {
  t.hostFlags = {"-direct=false"};   // every open asks
  ASSERT_TRUE(t.start());
  EXPECT_EQ(namesIn(at("dir")), (std::set<std::string>{"a", "b"}));   // listed: cached
  int open = ::open(at("two").c_str(), O_RDONLY);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0);

  t.host.kill(SIGSTOP);
  test::proc waiting = test::spawn({"/bin/cat", at("one")});   // needs Vorn: waits
  ::usleep(200000);
  EXPECT_TRUE(waiting.running());
  std::string out;
  EXPECT_EQ(sh("timeout 5 stat -c %s " + at("dir/a") + " && timeout 5 ls " + at("dir") + " && timeout 5 ls -d " +
                   at("made"),
               &out),
            0)
      << out;
  EXPECT_EQ(out, "5\na\nb\n" + at("made") + "\n");
  char buf[8];
  EXPECT_EQ(::pread(open, buf, sizeof buf, 0), 3);   // an open file reads on
  // A caller that gives up is let go, whatever Vorn does.
  EXPECT_EQ(sh("timeout 1 cat " + at("three")), 124);

  t.host.kill(SIGCONT);
  EXPECT_EQ(waiting.wait(30), 0);
  EXPECT_EQ(waiting.stdoutText(), "one");
  EXPECT_EQ(readFile(at("three")), "three");   // the given-up request left nothing behind
  ::close(open);
}

TEST_F(StuckHost, CopyUpRacedFromManyProcessesCopiesOnce) {
  t.hostFlags = {"-delay", "20000"};
  ASSERT_TRUE(t.start());
  std::vector<test::proc> ps;
  for (int i = 0; i < 8; i++)
    ps.push_back(test::spawn({"/bin/sh", "-c", "echo w" + std::to_string(i) + " >> '" + at("shared") + "'"}));
  for (auto& p : ps) EXPECT_EQ(p.wait(60), 0);
  std::string all = readFile(at("shared"));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 8) << all;
  EXPECT_EQ(all.substr(0, 6), "shared");
  size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.scratch + "/clones"))
    copies += e.path().filename().string().ends_with("-shared");
  EXPECT_EQ(copies, 1u);
}

TEST_F(StuckHost, AFullScratchShareSaysSo) {
  ASSERT_EQ(::mount("tmpfs", t.scratch.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  writeFile(t.base + "/big", randomBytes(2 << 20, 5));
  ASSERT_TRUE(t.start());
  EXPECT_EQ(errOf(::open(at("big").c_str(), O_WRONLY)), ENOSPC);
  EXPECT_EQ(readFile(at("big")), readFile(t.base + "/big"));   // untouched, still readable
  t.stop();
  ::umount2(t.scratch.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vorn
