// The journal on a real mount: what a damaged file gives back and keeps, and the state a restore
// must rebuild besides the tree (re-homed base paths, the paths a reset drops from the kernel).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

[[maybe_unused]] auto* nsEnv = testing::AddGlobalTestEnvironment(new test::privateNamespace);

using test::ask;
using test::hostCmd;
using test::json;
using test::mountedTree;
using test::readFile;
using test::writeFile;

// A base tree of dir/a, one and two, served to a helper that keeps a journal.
struct journaled {
  journaled() {
    ::mkdir((t.base + "/dir").c_str(), 0755);
    for (const char* f : {"dir/a", "one", "two"}) writeFile(t.base + "/" + f, f);
    t.helperFlags = {"-journal", path};
  }
  // Unmounts, and the helper ends by itself, cleanly.
  void unmount() {
    ASSERT_TRUE(test::eventually([&] { return ::umount2(t.mnt.c_str(), 0) == 0; }, 5));
    EXPECT_EQ(t.helper.wait(10), 0) << t.helper.stderrText();
  }
  void restart() {
    unmount();
    ASSERT_TRUE(t.mountHelper());
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(t.at(rel)); }
  mountedTree t;
  const std::string path = t.dir + "/journal";
};

class Journal : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
  }
};

// Where each frame of a journal starts, by the lengths in their heads.
std::vector<size_t> frameStarts(const std::string& data) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 8 <= data.size();) {
    out.push_back(at);
    uint32_t len = 0;
    for (int i = 3; i >= 0; i--) len = (len << 8) | static_cast<unsigned char>(data[at + i]);
    at += 8 + len;
  }
  return out;
}

void setLength(std::string& data, size_t frame, uint32_t len) {
  for (int i = 0; i < 4; i++) data[frame + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
}

// The journal holds the start's frame and one frame per directory made, x1 to x4. Damage
// anywhere but a tail cut short is kept whole, under a name no earlier copy holds; what lies
// before it is restored; the start that follows compacts only what was restored.
TEST_F(Journal, DamageIsKeptWholeAndWhatPrecedesItRestored) {
  struct kase {
    const char* name;
    void (*damage)(std::string& data, const std::vector<size_t>& frames);
    int restored;   // directories that come back: x1 .. xN
    bool kept;      // the file as it was is kept beside the journal
    bool earlier;   // a copy kept by an earlier start is there already
  };
  const kase cases[] = {
      {"a length running past the end, in the middle",
       [](std::string& d, const std::vector<size_t>& f) { setLength(d, f[2], 1 << 20); }, 1, true, false},
      {"a length one short, in the middle",
       [](std::string& d, const std::vector<size_t>& f) { setLength(d, f[2], static_cast<uint32_t>(f[3] - f[2] - 9)); },
       1, true, false},
      {"a bad checksum in the middle", [](std::string& d, const std::vector<size_t>& f) { d[f[3] - 3] ^= 1; }, 1, true,
       false},
      {"a bad checksum in the last frame", [](std::string& d, const std::vector<size_t>& f) { d[f[4] + 12] ^= 1; }, 3,
       true, false},
      {"a last frame cut short", [](std::string& d, const std::vector<size_t>&) { d.resize(d.size() - 3); }, 3, false,
       false},
      {"a last frame cut short in its head", [](std::string& d, const std::vector<size_t>& f) { d.resize(f[4] + 5); }, 3,
       false, false},
      {"zeros after the last frame", [](std::string& d, const std::vector<size_t>&) { d.append(4096, '\0'); }, 4, false,
       false},
      {"damage with an earlier copy kept", [](std::string& d, const std::vector<size_t>& f) { d[f[2] + 10] ^= 1; }, 1,
       true, true},
  };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.name);
    journaled j;
    ASSERT_TRUE(j.t.start());
    for (const char* d : {"x1", "x2", "x3", "x4"}) ASSERT_EQ(::mkdir(j.t.at(d).c_str(), 0755), 0);
    j.unmount();
    std::string data = readFile(j.path);
    std::vector<size_t> frames = frameStarts(data);
    ASSERT_EQ(frames.size(), 5u);
    c.damage(data, frames);
    writeFile(j.path, data);
    std::string copy = j.path + ".damaged";
    if (c.earlier) {
      writeFile(copy, "earlier");
      copy += ".1";
    }

    ASSERT_TRUE(j.t.mountHelper());
    for (int i = 1; i <= 4; i++) EXPECT_EQ(j.exists("x" + std::to_string(i)), i <= c.restored) << "x" << i;
    EXPECT_EQ(std::filesystem::exists(copy), c.kept);
    if (c.kept) {
      EXPECT_EQ(readFile(copy), data);   // every frame after the damage is in it
    }
    if (c.earlier) {
      EXPECT_EQ(readFile(j.path + ".damaged"), "earlier");
    }
    EXPECT_NE(j.t.helper.stderrText().find(c.kept ? "damaged" : "cut short"), std::string::npos)
        << j.t.helper.stderrText();
    EXPECT_FALSE(std::filesystem::exists(j.path + ".damaged.new"));

    // The compacted journal holds what was restored, and nothing is kept again.
    j.restart();
    for (int i = 1; i <= 4; i++) EXPECT_EQ(j.exists("x" + std::to_string(i)), i <= c.restored) << "x" << i;
    EXPECT_EQ(j.t.helper.stderrText().find("journal"), std::string::npos) << j.t.helper.stderrText();
    j.t.stop();
  }
}

// The kernel learned the restored changes after the restart; a reset must make it forget them
// like changes made since the start: stat and reads agree with the base again.
TEST_F(Journal, AResetAfterARestartDropsWhatTheKernelKeptOfRestoredChanges) {
  journaled j;
  mountedTree& t = j.t;
  ASSERT_TRUE(t.start());
  writeFile(t.at("made"), "made here");
  writeFile(t.at("one"), "one, longer");
  ASSERT_EQ(::rename(t.at("dir/a").c_str(), t.at("moved").c_str()), 0);
  ASSERT_EQ(::chmod(t.at("two").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(t.at("nd").c_str(), 0755), 0);
  writeFile(t.at("nd/f"), "f");
  ASSERT_EQ(::symlink("made", t.at("ln").c_str()), 0);
  ASSERT_EQ(::setxattr(t.at("dir").c_str(), "user.t", "1", 1, 0), 0);
  j.restart();
  EXPECT_EQ(t.helper.stderrText().find("journal"), std::string::npos) << t.helper.stderrText();   // all restored
  struct stat st{};
  ASSERT_EQ(::stat(t.at("made").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 9);
  ASSERT_EQ(::stat(t.at("one").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 11);
  ASSERT_EQ(::stat(t.at("moved").c_str(), &st), 0);
  ASSERT_EQ(::stat(t.at("two").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(t.at("dir/a").c_str(), &st), -1);
  ASSERT_EQ(::stat(t.at("nd/f").c_str(), &st), 0);
  ASSERT_EQ(::stat(t.at("ln").c_str(), &st), 0);

  ASSERT_EQ(ask(t, {{"q", "reset"}}), json::object());
  auto gone = [&](const char* rel) {
    struct stat s{};
    bool noStat = ::stat(t.at(rel).c_str(), &s) == -1 && errno == ENOENT;
    int fd = ::open(t.at(rel).c_str(), O_RDONLY | O_CLOEXEC);
    bool noOpen = fd < 0 && errno == ENOENT;
    if (fd >= 0) ::close(fd);
    return noStat && noOpen;
  };
  // stat and a read agree with the base file.
  auto asBase = [&](const char* rel) {
    struct stat s{}, b{};
    return ::stat(t.at(rel).c_str(), &s) == 0 && ::stat((t.base + "/" + rel).c_str(), &b) == 0 &&
           s.st_size == b.st_size && s.st_mode == b.st_mode && readFile(t.at(rel)) == readFile(t.base + "/" + rel);
  };
  EXPECT_TRUE(test::eventually([&] {
    return gone("made") && gone("moved") && gone("nd") && gone("ln") && asBase("one") && asBase("two") && asBase("dir/a");
  }, 5));
  EXPECT_TRUE(gone("made")) << "the kernel still shows a file the reset threw away";
  EXPECT_TRUE(asBase("one"));
  EXPECT_TRUE(asBase("two"));
}

// Vorn moved an entry the overlay holds; the helper re-homed the node when it found the entry
// gone. A restart comes back with the new base path, not the old one.
TEST_F(Journal, BasePathsReHomedAfterVornMovedAnEntryComeBack) {
  journaled j;
  mountedTree& t = j.t;
  ASSERT_TRUE(t.start());
  ASSERT_EQ(::setxattr(t.at("dir/a").c_str(), "user.t", "1", 1, 0), 0);
  ASSERT_EQ(::rename((t.base + "/dir/a").c_str(), (t.base + "/dir/c").c_str()), 0);
  hostCmd(t, "inval", {"entries", "/dir/a", "/dir/c"});
  EXPECT_TRUE(test::eventually([&] { return readFile(t.at("dir/a")) == "dir/a"; }, 5));
  json table = ask(t, {{"q", "table"}});
  ASSERT_EQ(table["moved"], json::array({json::array({"/dir/c", "/dir/a"})})) << table.dump();
  json resolved = ask(t, {{"q", "resolve"}, {"paths", {"/dir/a"}}});
  j.restart();
  EXPECT_EQ(t.helper.stderrText().find("journal"), std::string::npos) << t.helper.stderrText();
  EXPECT_EQ(ask(t, {{"q", "table"}}), table);
  EXPECT_EQ(ask(t, {{"q", "resolve"}, {"paths", {"/dir/a"}}}), resolved);
}

}  // namespace
}  // namespace vorn
