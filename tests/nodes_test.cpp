#include "nodes.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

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

TEST_F(Invalidation, TouchedNowSendsPathsThenKnownEntriesInOrder) {
  touchedNow({"/a/b", "/never", "/", "/a/b/c"}, {"/a/b/c", "/a/b/unknown", "/a", "/zz/c", "/a/b"});
  const std::vector<std::string> want = {
      "inode /a/b", "inode /", "inode /a/b/c", "entry /a/b c", "entry / a", "entry /a b",
  };
  EXPECT_EQ(rec.take(), want);
}

TEST_F(Invalidation, DropTopClearsEveryRootNameThenTheRoot) {
  remember(FUSE_ROOT_ID, "z", kFile);
  dropTop();
  std::vector<std::string> sent = rec.take();
  ASSERT_EQ(sent.size(), 3u);
  std::sort(sent.begin(), sent.end() - 1);
  EXPECT_EQ(sent, (std::vector<std::string>{"entry / a", "entry / z", "inode /"}));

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

}  // namespace
}  // namespace vorn
