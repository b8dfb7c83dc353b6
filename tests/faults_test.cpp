// A host that misbehaves on purpose (vorn-host serve -fault), a scratch share that fills up, a
// host and a helper that die mid-work, and the journal that brings the overlay back after it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

[[maybe_unused]] auto* nsEnv = testing::AddGlobalTestEnvironment(new test::privateNamespace);

using test::ask;
using test::json;
using test::hostCmd;
using test::mountedTree;
using test::readFile;
using test::sh;
using test::writeFile;

// What the mount shows: path -> "d", "f:" + contents or "l:" + target.
std::map<std::string, std::string> viewOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string(), rel = p.substr(root.size());
    if (it->is_symlink()) {
      out[rel] = "l:" + std::filesystem::read_symlink(p, ec).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      out[rel] = "f:" + readFile(p);
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

class Faults : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
    ::mkdir((t.base + "/dir").c_str(), 0755);
    for (const char* f : {"dir/a", "dir/b", "one", "two", "three"}) writeFile(t.base + "/" + f, f);
  }
  void TearDown() override {
    if (t.host.pid > 0) t.host.kill(SIGCONT);
    t.stop();
  }
  // The helper ended by itself: clears its dead mount as its supervisor would.
  void helperEnded(int want) {
    EXPECT_EQ(t.helper.wait(10), want) << t.helper.stderrText();
    if (test::isMounted(t.mnt)) ::umount2(t.mnt.c_str(), MNT_DETACH);
  }
  std::string at(const std::string& rel) const { return t.at(rel); }
  mountedTree t;
};

int64_t hostRequests(const mountedTree& t) {
  json s = ask(t, {{"q", "stats"}, {"reset", true}});
  int64_t n = 0;
  for (auto& [k, v] : s["stats"].items())
    if (k.starts_with("m.") && k != "m.answer" && !k.starts_with("m.bytes") && v.is_number()) n += v.get<int64_t>();
  return n;
}

TEST_F(Faults, ASlowHostLeavesTheCachedCallsToTheCaches) {
  t.hostFlags = {"-fault", "*=delay:200000"};
  ASSERT_TRUE(t.start());
  ASSERT_EQ(readFile(at("one")), "one");
  ASSERT_EQ(::mkdir(at("made").c_str(), 0755), 0);
  writeFile(at("made/new"), "new");
  std::string out;
  ASSERT_EQ(sh("ls " + at("dir") + " && stat -c %s " + at("dir/a"), &out), 0) << out;
  hostRequests(t);
  // Everything here was seen once already: no request may wait for the host.
  EXPECT_EQ(sh("ls " + at("dir") + " && stat -c %s " + at("dir/a") + " " + at("one") + " && ls " + at("made") +
                   " && cat " + at("made/new"),
               &out),
            0);
  EXPECT_EQ(out, "a\nb\n5\n3\nnew\nnew");
  EXPECT_EQ(hostRequests(t), 0);
}

// Each fault on the request a call needs: the call fails (or, unanswered, waits until its
// caller gives up), the helper lives on and calls that need other requests still work.
TEST_F(Faults, BadAnswersFailTheirCallsOnly) {
  struct kase {
    const char* fault;
    const char* cmd;   // run in the mount
    int code;          // its exit code; -1 for any failure
    const char* ok;    // must succeed afterwards; "" where even the mount's root needs the fault
  };
  const kase cases[] = {
      // Fields of the wrong type read as absent: an empty file without permissions.
      {"stat=garbage", "test \"$(stat -c '%F %s %a' one)\" = 'regular empty file 0 0'", 0, "true"},
      {"stat=error:EIO", "stat one", -1, "true"},
      {"stat=truncate", "timeout 1 stat one", 124, ""},
      {"stat=hang", "timeout 1 stat one", 124, ""},
      {"list=garbage", "ls dir | grep -qx a", -1, "cat two"},
      {"open=garbage", "cat one", -1, "ls dir && stat two"},
      {"open=truncate", "timeout 1 cat one", 124, "ls dir && stat two"},
      {"clone=garbage", "echo x >> one", -1, "cat two && mkdir made && echo f > made/f && cat made/f"},
      {"clone=error:ENOSPC", "echo x >> one", -1, "cat two && mkdir made && echo f > made/f"},
      {"clone=hang", "timeout 1 sh -c 'echo x >> one'", 124, "cat two && mkdir made"},
      {"*=garbage", "cat dir/b", -1, "true"},
  };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.fault);
    mountedTree m;
    ::mkdir((m.base + "/dir").c_str(), 0755);
    for (const char* f : {"dir/a", "dir/b", "one", "two"}) writeFile(m.base + "/" + f, f);
    m.hostFlags = {"-fault", c.fault, "-direct=false"};   // every open asks
    ASSERT_TRUE(m.start());
    std::string out;
    int code = sh("cd " + m.mnt + " && " + c.cmd, &out);
    if (c.code >= 0) {
      EXPECT_EQ(code, c.code) << out;
    } else {
      EXPECT_NE(code, 0) << out;
    }
    EXPECT_EQ(readFile(m.base + "/one"), "one");
    if (*c.ok) {
      EXPECT_EQ(sh("cd " + m.mnt + " && timeout 10 sh -c '" + std::string(c.ok) + "'", &out), 0) << out;
    }
    EXPECT_TRUE(ask(m, {{"q", "table"}}).is_object());
    m.stop();   // the helper ends cleanly: it never crashed
  }
}

// Requests that wait for Vorn never hold up the others: one reader serves what it reads itself,
// so a wait has to hand the reading on. Several opens hang at once while other programs make,
// list, read and remove files; each of those must end long before the opens do.
TEST_F(Faults, WaitsForVornHoldUpNoOtherRequest) {
  t.hostFlags = {"-fault", "open=hang", "-direct=false"};
  ASSERT_TRUE(t.start());
  std::vector<std::thread> hung;
  for (const char* f : {"one", "two", "three"})
    hung.emplace_back([&, f] { EXPECT_EQ(sh("timeout 8 cat " + at(f) + " >/dev/null"), 124) << f; });
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    std::string d = at("made" + std::to_string(i)), out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sh("mkdir " + d + " && echo x > " + d + "/f && ls " + d + " && cat " + d + "/f && rm -r " + d, &out), 0)
        << out;
    EXPECT_EQ(out, "f\nx\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  for (std::thread& h : hung) h.join();
}

TEST_F(Faults, AFullScratchShareFailsTheWriterAndDamagesNothing) {
  ASSERT_EQ(::mount("tmpfs", t.scratch.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
  ASSERT_TRUE(t.start());
  std::string chunk(256 << 10, 'x');
  std::map<std::string, std::string> written;
  int failed = 0;
  for (int i = 0; i < 20 && !failed; i++) {
    std::string name = "f" + std::to_string(i), data = chunk;
    data[0] = static_cast<char>('a' + i);
    int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      failed = errno;
      break;
    }
    ssize_t n = ::write(fd, data.data(), data.size());
    int werr = n < 0 ? errno : n < static_cast<ssize_t>(data.size()) ? ENOSPC : 0;
    int cerr = ::close(fd) < 0 ? errno : 0;
    if (werr || cerr) {
      failed = werr ? werr : cerr;
      break;
    }
    written[name] = data;
  }
  EXPECT_EQ(failed, ENOSPC);
  ASSERT_GE(written.size(), 3u);
  // Appending to an earlier file fails the same way and leaves what it had.
  int fd = ::open(at("f0").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::string more(1 << 20, 'y');
  ssize_t n = ::write(fd, more.data(), more.size());
  EXPECT_TRUE(n < 0 || n < static_cast<ssize_t>(more.size()));
  ::close(fd);
  if (n > 0) written["f0"] += more.substr(0, static_cast<size_t>(n));
  for (auto& [name, data] : written) EXPECT_EQ(readFile(at(name)), data) << name;
  EXPECT_EQ(readFile(at("one")), "one");
  EXPECT_EQ(readFile(t.base + "/one"), "one");
  // The overlay still answers, and names every file it shows.
  json edits = ask(t, {{"q", "edits"}});
  size_t creates = 0;
  for (const json& e : edits["edits"]) creates += e.value("e", "") == "create";
  EXPECT_EQ(creates, viewOf(t.mnt).size() - 6);   // all but the base tree's six
  t.stop();
  ::umount2(t.scratch.c_str(), MNT_DETACH);
}

// ---- The host dies, the helper dies, and the journal brings the overlay back. ----

class Journal : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    t.helperFlags = {"-journal", t.dir + "/journal"};
  }
  // Changes of every kind the journal records.
  void changeThings() {
    ASSERT_EQ(::mkdir(at("new").c_str(), 0750), 0);
    writeFile(at("new/file"), "made here");
    writeFile(at("one"), "one, changed");
    ASSERT_EQ(::rename(at("dir/a").c_str(), at("new/a").c_str()), 0);
    ASSERT_EQ(::rename(at("two").c_str(), at("dir/two").c_str()), 0);
    ASSERT_EQ(::unlink(at("three").c_str()), 0);
    ASSERT_EQ(::symlink("new/file", at("link").c_str()), 0);
    ASSERT_EQ(::chmod(at("dir/b").c_str(), 0600), 0);
    ASSERT_EQ(::setxattr(at("dir").c_str(), "user.tag", "v", 1, 0), 0);
    ASSERT_EQ(::mkdir(at("gone").c_str(), 0755), 0);
    ASSERT_EQ(sh("rm -r " + at("gone")), 0);
    ASSERT_EQ(::truncate(at("new/file").c_str(), 4), 0);
    // Names and attribute values are bytes, not text.
    writeFile(at(oddName), "odd name");
    ASSERT_EQ(::setxattr(at("new/file").c_str(), "user.bin", oddValue.data(), oddValue.size(), 0), 0);
  }
  const std::string oddName = "bin\xff\xfe", oddValue{"\x02\x00\xff\xfe\x80\"", 6};
  struct answers {
    json edits, table;
    std::map<std::string, std::string> view;
  };
  answers now() { return {ask(t, {{"q", "edits"}}), ask(t, {{"q", "table"}}), viewOf(t.mnt)}; }
  void unmountAndWait() {
    ASSERT_TRUE(test::eventually([&] { return ::umount2(t.mnt.c_str(), 0) == 0; }, 5));
    EXPECT_EQ(t.helper.wait(10), 0) << t.helper.stderrText();
  }
};

TEST_F(Journal, AKilledHostFailsEveryCallerAtOnceAndARestartBringsTheChangesBack) {
  t.hostFlags = {"-complete=false"};   // names a listing lacks are Vorn's to answer
  ASSERT_TRUE(t.start());
  changeThings();
  answers before = now();   // "edits" names new directories for good: asked before the crash
  t.host.kill(SIGSTOP);     // busy: these wait for it
  // Names never asked about: only Vorn can answer them, so every one of these waits. (What was
  // read above may be answered from the helper's caches without Vorn.)
  std::vector<test::proc> waiting;
  for (const char* f : {"absent", "dir/absent", "dir/absent2"}) waiting.push_back(test::spawn({"/usr/bin/stat", at(f)}));
  ::usleep(300000);
  for (auto& w : waiting) EXPECT_TRUE(w.running()) << "answered without Vorn: " << w.stderrText();
  t.host.kill(SIGKILL);
  t.host.wait(10);
  EXPECT_EQ(t.helper.wait(10), 1);
  EXPECT_NE(t.helper.stderrText().find("Vorn closed the connection"), std::string::npos);
  for (auto& w : waiting) {
    EXPECT_GT(w.wait(5), 0) << "a caller hangs";
    EXPECT_EQ(w.stderrText().find("No such file"), std::string::npos) << "answered, not failed: " << w.stderrText();
  }
  // The mount stays for whoever supervises the helper to clear; it fails every call at once.
  EXPECT_TRUE(test::isMounted(t.mnt));
  struct stat st{};
  EXPECT_EQ(::stat(at("one").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  helperEnded(-1);

  ASSERT_TRUE(t.start());
  answers after = now();
  EXPECT_EQ(after.edits, before.edits);
  EXPECT_EQ(after.table, before.table);
  EXPECT_EQ(after.view, before.view);
  EXPECT_EQ(after.view["/one"], "f:one, changed");
  EXPECT_EQ(after.view["/new/file"], "f:made");
  char v[4] = {};
  EXPECT_EQ(::getxattr(at("dir").c_str(), "user.tag", v, sizeof v), 1);
  EXPECT_EQ(after.view["/" + oddName], "f:odd name");
  char bin[16] = {};
  ASSERT_EQ(::getxattr(at("new/file").c_str(), "user.bin", bin, sizeof bin), 6);
  EXPECT_EQ(std::string(bin, 6), oddValue);
  ASSERT_EQ(::stat(at("dir/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(at("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // What is restored commits like what was made.
  hostCmd(t, "commit", {});
  EXPECT_EQ(readFile(t.base + "/one"), "one, changed");
  EXPECT_EQ(readFile(t.base + "/new/a"), "dir/a");
  EXPECT_FALSE(std::filesystem::exists(t.base + "/three"));
}

// A random workload; the helper is killed with SIGKILL at a random moment while it runs. What
// was acknowledged must come back; the one change in flight may or may not.
TEST_F(Journal, KilledAtRandomTheHelperRestoresWhatItAcknowledged) {
  ASSERT_TRUE(t.start());
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 7);
  std::map<std::string, std::string> model = viewOf(t.mnt);
  const size_t baseEntries = model.size();
  const std::vector<std::string> dirs = {"", "/dir", "/d1", "/d2"};
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::map<std::string, std::string> acked = model, pending;
    std::mutex mu;
    unsigned seed = rng();
    std::thread work([&, seed] {
      std::mt19937 r(seed);
      for (int i = 0; !stop; i++) {
        std::map<std::string, std::string> next;
        {
          std::lock_guard lk(mu);
          next = acked;
        }
        std::string d = dirs[r() % dirs.size()];
        std::string p = d + "/n" + std::to_string(r() % 12);
        bool ok = false;
        switch (r() % 5) {
          case 0:
            if (!next.contains(d) && !d.empty()) {
              ok = ::mkdir(at(d.substr(1)).c_str(), 0755) == 0;
              if (ok) next[d] = "d";
              break;
            }
            [[fallthrough]];
          case 1:
          case 2: {
            if (!d.empty() && !next.contains(d)) break;
            if (next.contains(p) && next[p] == "d") break;
            std::string data = "r" + std::to_string(round) + "i" + std::to_string(i);
            int fd = ::open(at(p.substr(1)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
            if (fd >= 0) ok = ::close(fd) == 0 && ok;
            if (ok) next[p] = "f:" + data;
            break;
          }
          case 3: {
            auto it = next.lower_bound(d + "/n");
            if (it == next.end() || !it->first.starts_with(d + "/n") || it->second == "d") break;
            std::string toDir = dirs[r() % dirs.size()], to = toDir + "/m" + std::to_string(r() % 12);
            if (!toDir.empty() && !next.contains(toDir)) break;
            if (next.contains(to)) break;
            ok = ::rename(at(it->first.substr(1)).c_str(), at(to.substr(1)).c_str()) == 0;
            if (ok) {
              next[to] = it->second;
              next.erase(it);
            }
            break;
          }
          case 4: {
            auto it = next.upper_bound(d + "/");
            if (it == next.end() || !it->first.starts_with(d + "/") || it->second == "d") break;
            ok = ::unlink(at(it->first.substr(1)).c_str()) == 0;
            if (ok) next.erase(it);
            break;
          }
        }
        std::lock_guard lk(mu);
        if (ok) acked = next;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    t.helper.kill(SIGKILL);
    stop = true;
    work.join();
    EXPECT_EQ(t.helper.wait(10), 128 + SIGKILL);
    if (test::isMounted(t.mnt)) ::umount2(t.mnt.c_str(), MNT_DETACH);
    ASSERT_TRUE(t.mountHelper());
    auto restored = viewOf(t.mnt);
    // At most the change in flight differs: one path at most, and only from acked's state.
    size_t differ = 0;
    for (auto& [p, v] : restored) differ += !acked.contains(p) || acked[p] != v;
    for (auto& [p, v] : acked) differ += !restored.contains(p);
    EXPECT_LE(differ, 2u) << "round " << round;
    model = restored;
    // Restored twice, the tree answers alike.
    json edits = ask(t, {{"q", "edits"}}), table = ask(t, {{"q", "table"}});
    t.helper.kill(SIGKILL);
    EXPECT_EQ(t.helper.wait(10), 128 + SIGKILL);
    ::umount2(t.mnt.c_str(), MNT_DETACH);
    ASSERT_TRUE(t.mountHelper());
    EXPECT_EQ(ask(t, {{"q", "edits"}}), edits);
    EXPECT_EQ(ask(t, {{"q", "table"}}), table);
    EXPECT_EQ(viewOf(t.mnt), model);
  }
  EXPECT_GT(model.size(), baseEntries + 4);   // the workload did change things
}

// Only the frame a crash cut short is dropped; damage in the middle keeps the file for a person.
TEST_F(Journal, ATornLastFrameIsDroppedAndDamageIsKept) {
  ASSERT_TRUE(t.start());
  ASSERT_EQ(::mkdir(at("x").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("y").c_str(), 0755), 0);
  unmountAndWait();
  std::string j = t.dir + "/journal";
  ASSERT_EQ(::truncate(j.c_str(), static_cast<off_t>(std::filesystem::file_size(j) - 1)), 0);
  ASSERT_TRUE(t.mountHelper());
  EXPECT_TRUE(std::filesystem::exists(at("x")));
  EXPECT_FALSE(std::filesystem::exists(at("y")));
  EXPECT_NE(t.helper.stderrText().find("cut short"), std::string::npos) << t.helper.stderrText();
  EXPECT_FALSE(std::filesystem::exists(j + ".damaged"));

  ASSERT_EQ(::mkdir(at("z").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("w").c_str(), 0755), 0);
  unmountAndWait();
  // The restart compacted the journal into one frame; the byte flipped lies in it.
  std::string data = readFile(j);
  data[10] ^= 1;
  writeFile(j, data);
  ASSERT_TRUE(t.mountHelper());
  EXPECT_TRUE(std::filesystem::exists(j + ".damaged"));
  EXPECT_EQ(readFile(j + ".damaged"), data);
  EXPECT_FALSE(std::filesystem::exists(at("x")));
}

}  // namespace
}  // namespace vorn
