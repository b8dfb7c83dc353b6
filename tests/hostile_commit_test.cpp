// vorn-host commit and gc against a guest that lies: a scripted helper answers the questions
// with whatever an attacker would, and the scratch share holds what an attacker would plant.
// Whatever a row does, the host touches nothing outside BASE_DIR and the scratch share, stays
// up, and commit and gc come to an end.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc.h"
#include "testutil.h"
#include "testutil_host.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Holds what one row needs while it runs: the host, the connection to it and the keys learned so
// far. The test body and the helper's answers both use it, so it has to outlive the callback that
// captures it by reference.
struct scene {
  hostRun h;
  rpc* r = nullptr;
  std::string outside;                  // a directory beside BASE_DIR and the share
  std::map<std::string, std::string> k;  // keys learned, by base path
  // Questions come only from the commit started after planting; the flag shows that order to the
  // race checker, which cannot see it through the host's process.
  std::atomic<bool> planted{false};

  // Asks the running host for the key of a path, so the path must exist at the time of the call. A
  // failed call is recorded and the row goes on; ASSERT_EQ cannot be used here because it needs a
  // void function.
  std::string key(const std::string& p) {
    msg m;
    EXPECT_EQ(r->call("stat", {{"p", p}}, m), 0) << p;
    return str(m.j, "k");
  }
  // A directory is named with a "k:" prefix in "from" and "in", while the "k" field of an edit
  // takes the bare key.
  std::string root() { return "k:" + k["/"]; }
  void scratchFile(const std::string& name, const std::string& data) { writeFile(h.scratch + "/" + name, data); }
};

// One row of the table, filled by position, so the order of the fields matters. plant may be null;
// edits, table and check are called without a test and must be set.
struct attack {
  std::string name;
  std::vector<std::pair<std::string, std::string>> base;
  std::vector<std::string> flags, env;
  std::string rules;                        // rules file text, "" for none
  std::function<void(scene&)> plant;        // after the host is up; learns keys it needs
  // edits answers with an "edits" list; table answers with "edited" or "made" entries, or with an
  // empty object where the row claims nothing.
  std::function<json(scene&)> edits, table; // the helper's answers
  // Compared with the exit code of commit: 1 if true, 0 if false. gc has to exit with 0 either
  // way.
  bool stops;                               // the commit ends with a problem
  std::function<void(scene&)> check;        // what must hold in BASE_DIR afterwards
};

json nothing() { return json::object(); }

// The key of p has to be in s.k already, since operator[] would quietly insert an empty one. copy
// is relative to the share, as in "x", whereas the tables give the same file by its full path
// below h.scratch.
json edit(scene& s, const std::string& p, const std::string& copy) {
  return {{"e", "edit"}, {"k", s.k[p]}, {"from", s.root()}, {"copy", copy}};
}

// The new entry goes directly into the root; name is its bare name there, without a slash.
json create(scene& s, const std::string& name, const std::string& copy) {
  return {{"e", "create"}, {"in", s.root()}, {"name", name}, {"copy", copy}};
}

// Every path below dir but those under skip, with its contents for files.
std::map<std::string, std::string> contentsBelow(const std::string& dir, const std::set<std::string>& skip) {
  // Errors go to ec instead of being thrown: a directory that can't be opened gives an empty map,
  // and an error on the way ends the walk with what was found so far.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string();
    if (skip.contains(p)) {
      // Without this the walk would leave out the skipped directory itself but still descend into
      // it.
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so the second test keeps a link from being recorded with its
    // target's contents. Links, directories and FIFOs are recorded by path alone, and a FIFO is
    // never opened, which could block.
    out[p] = it->is_regular_file() && !it->is_symlink() ? readFile(p) : "";
  }
  return out;
}

const std::vector<attack>& attacks() {
  static const std::vector<attack> all = {
      {"a link the table calls a file gets no mode, time or attribute through it",
       {{"a.txt", "a"}},
       {}, {}, "",
       [](scene& s) {
         // The link must exist before its key can be asked for. It points at the canary outside,
         // whose mode is 0640.
         ASSERT_EQ(::symlink((s.outside + "/canary").c_str(), (s.h.base + "/l").c_str()), 0);
         s.k["/l"] = s.key("/l");
       },
       [](scene& s) {
         // Were the link followed, mode 0666 would land on the canary and the check for 0640 at
         // the end of the test would fail. The table backs the lie by calling both links files.
         return json{{"edits",
                      {{{"e", "link"}, {"in", s.root()}, {"name", "l2"}, {"target", s.outside + "/canary"}},
                       {{"e", "attrs"}, {"k", s.k["/l"]}, {"mode", 0666}, {"mtime", 12345}},
                       {{"e", "xattrs"}, {"k", s.k["/l"]}, {"set", {{"user.x", "v"}}}}}}};
       },
       [](scene&) { return json{{"made", {{"/l", "file", ""}, {"/l2", "file", ""}}}}; },
       false,
       [](scene& s) { EXPECT_TRUE(fs::is_symlink(s.h.base + "/l2")); }},

      {"a copy through a linked directory of the share is not read",
       {{"a.txt", "a"}},
       {}, {}, "",
       [](scene& s) { ASSERT_EQ(::symlink(s.outside.c_str(), (s.h.scratch + "/d").c_str()), 0); },
       [](scene& s) { return json{{"edits", {create(s, "stolen", "d/canary")}}}; },
       [](scene& s) { return json{{"made", {{"/stolen", "file", s.h.scratch + "/d/canary"}}}}; },
       true,
       [](scene& s) { EXPECT_FALSE(fs::exists(fs::symlink_status(s.h.base + "/stolen"))); }},

      {"a FIFO as a copy does not block",
       {{"a.txt", "a"}},
       {}, {}, "",
       [](scene& s) { ASSERT_EQ(::mkfifo((s.h.scratch + "/f").c_str(), 0666), 0); },
       [](scene& s) { return json{{"edits", {create(s, "new", "f")}}}; },
       [](scene&) { return nothing(); },
       true,
       [](scene& s) { EXPECT_FALSE(fs::exists(s.h.base + "/new")); }},

      {"FIFOs where gc marks time, keeps clones or commit once kept its journal do not block",
       {{"a.txt", "a"}},
       {}, {}, "",
       [](scene& s) {
         // Opening a FIFO for reading waits until a writer comes, and none does here, so a plain
         // open would show as a commit or gc that does not end within its wait.
         for (const char* n : {".vorn-gc-mark", "clones", ".vorn-commit"})
           ASSERT_EQ(::mkfifo((s.h.scratch + "/" + n).c_str(), 0666), 0) << n;
       },
       [](scene&) { return nothing(); },
       [](scene&) { return nothing(); },
       false,
       [](scene& s) { EXPECT_EQ(readFile(s.h.base + "/a.txt"), "a"); }},

      {"a journal planted in the share redirects no key",
       {{"a.txt", "a"}, {"victim.txt", "victim"}},
       {}, {}, "",
       [](scene& s) {
         s.k["/a.txt"] = s.key("/a.txt");
         // The planted line maps the key of a.txt to that of victim.txt. If it were believed, the
         // edit of a.txt would write "guest" into victim.txt.
         s.scratchFile(".vorn-commit", encode(json{{"k", s.k["/a.txt"]}, {"now", s.key("/victim.txt")}}) + "\n");
         s.scratchFile("x", "guest");
       },
       [](scene& s) { return json{{"edits", {edit(s, "/a.txt", "x")}}}; },
       [](scene& s) { return json{{"edited", {{"/a.txt", s.h.scratch + "/x"}}}}; },
       false,
       [](scene& s) {
         // Both halves count: the edit must reach a.txt, so that the row can't pass merely because
         // nothing was written.
         EXPECT_EQ(readFile(s.h.base + "/a.txt"), "guest");
         EXPECT_EQ(readFile(s.h.base + "/victim.txt"), "victim");
       }},

      {"an edit of the root leaves the tree alone",
       {{"keep.txt", "keep"}},
       {}, {}, "",
       [](scene& s) { s.scratchFile("x", "guest"); },
       [](scene& s) { return json{{"edits", {{{"e", "edit"}, {"k", s.k["/"]}, {"from", s.root()}, {"copy", "x"}}}}}; },
       [](scene&) { return nothing(); },
       true,
       [](scene& s) { EXPECT_EQ(readFile(s.h.base + "/keep.txt"), "keep"); }},

      {"a file that appeared in the way of a new one is kept",
       {{"late.txt", "the host's"}},
       {}, {}, "",
       [](scene& s) { s.scratchFile("x", "the guest's"); },
       [](scene& s) { return json{{"edits", {create(s, "late.txt", "x")}}}; },
       [](scene& s) { return json{{"made", {{"/late.txt", "file", s.h.scratch + "/x"}}}}; },
       true,
       [](scene& s) { EXPECT_EQ(readFile(s.h.base + "/late.txt"), "the host's"); }},

      {"a key outside the directory the record names is not removed",
       {{"d1/victim.txt", "victim"}, {"d2/", ""}},
       {}, {}, "",
       [](scene& s) {
         s.k["/d1/victim.txt"] = s.key("/d1/victim.txt");
         s.k["/d2"] = s.key("/d2");
       },
       [](scene& s) {
         // The key is a real one, but the record places the file in /d2 while it lies in /d1.
         // Commit must stop at the mismatch.
         return json{{"edits", {{{"e", "remove"}, {"k", s.k["/d1/victim.txt"]}, {"from", "k:" + s.k["/d2"]}}}}};
       },
       [](scene&) { return nothing(); },
       true,
       [](scene& s) { EXPECT_EQ(readFile(s.h.base + "/d1/victim.txt"), "victim"); }},

      {"a key of a file gone names no newer file, birth times or not",
       {{"old.txt", "old"}},
       {}, {"VORN_HOST_NOBTIME=1"}, "",
       [](scene& s) {
         // The key has to be learned while the file exists. Creating the new file right after the
         // unlink gives the file system the chance to reuse the inode number, and the keys must
         // differ even then.
         s.k["/old.txt"] = s.key("/old.txt");
         ASSERT_EQ(::unlink((s.h.base + "/old.txt").c_str()), 0);
         writeFile(s.h.base + "/new.txt", "new");   // may well get the same inode number
         EXPECT_NE(s.key("/new.txt"), s.k["/old.txt"]);
       },
       [](scene& s) { return json{{"edits", {{{"e", "remove"}, {"k", s.k["/old.txt"]}, {"from", s.root()}}}}}; },
       [](scene&) { return nothing(); },
       false,
       [](scene& s) { EXPECT_EQ(readFile(s.h.base + "/new.txt"), "new"); }},

      {"a sealed file is not written",
       {{"locked.txt", "locked"}},
       {}, {}, "sealed /locked.txt\n",
       [](scene& s) {
         // The edit and the table have the same shape as in the journal row, where commit exits
         // with 0; here the rule on /locked.txt has to turn that into a stop.
         s.k["/locked.txt"] = s.key("/locked.txt");
         s.scratchFile("x", "guest");
       },
       [](scene& s) { return json{{"edits", {edit(s, "/locked.txt", "x")}}}; },
       [](scene& s) { return json{{"edited", {{"/locked.txt", s.h.scratch + "/x"}}}}; },
       true,
       [](scene& s) { EXPECT_EQ(readFile(s.h.base + "/locked.txt"), "locked"); }},

      {"no link is made where links are off",
       {{"a.txt", "a"}},
       {"-links=false"}, {}, "",
       nullptr,
       [](scene& s) { return json{{"edits", {{{"e", "link"}, {"in", s.root()}, {"name", "ln"}, {"target", "a.txt"}}}}}; },
       [](scene&) { return json{{"made", {{"/ln", "link", ""}}}}; },
       true,
       [](scene& s) { EXPECT_FALSE(fs::exists(fs::symlink_status(s.h.base + "/ln"))); }},
  };
  return all;
}

// The scripted helper's answers: the row's edit list and table, a bland file for every "stat"
// (with a mode and a time to tempt the host), and yes to everything else.
json answerFor(const json& q, scene& s, const attack& a) {
  while (!s.planted.load(std::memory_order_acquire)) std::this_thread::yield();
  // Runs for each question the host asks, after the wait above, so the keys that plant stored in
  // s.k can be read here without a lock.
  std::string kind = str(q, "q");
  if (kind == "edits") return a.edits(s);
  if (kind == "table") return a.table(s);
  if (kind == "op") {
    std::string op = str(object(q, "req"), "op");
    // The same answer whatever path is asked about, so a link or a missing file is also described
    // as a regular file. Mode and time match those the first row tries to set.
    if (op == "stat") return {{"kind", "file"}, {"mode", 0666}, {"mtime", 12345}, {"size", 1}};
    if (op == "listxattr") return {{"names", {"user.x"}}};
    if (op == "getxattr") return {{"value", "v"}};
  }
  return json::object();
}

TEST(HostileCommit, NothingOutsideIsTouchedAndEverythingEnds) {
  for (const attack& a : attacks()) {
    SCOPED_TRACE(a.name);
    // Each row gets a new scene and host, so nothing planted by one row is seen by the next.
    scene s;
    std::vector<std::string> flags = a.flags;
    if (!a.rules.empty()) {
      std::string rules = tempDir("rules") + "/rules";
      writeFile(rules, a.rules);
      // The path of the rules file is known only now, so the flag is added to a copy of the row's
      // flags.
      flags.insert(flags.end(), {"-rules", rules});
    }
    s.h = startHost(a.base, flags, a.env);
    s.outside = s.h.dir + "/outside";
    fs::create_directories(s.outside);
    writeFile(s.outside + "/canary", "canary");
    // Set explicitly so that the umask plays no part, and different from the 0666 the helper
    // offers, so a mode that got through would show.
    ASSERT_EQ(::chmod((s.outside + "/canary").c_str(), 0640), 0);
    s.r = connectScriptedHelper(s.h, [&s, &a](const json& q) { return answerFor(q, s, a); });
    ASSERT_NE(s.r, nullptr);
    // Learned before plant for all rows, because root() builds on it.
    s.k["/"] = s.key("/");
    if (a.plant) a.plant(s);
    // Pairs with the acquire load in answerFor: whatever plant wrote to the scene is visible to
    // the helper once it sees true. It comes before the early return below, so a failed plant
    // leaves no answer waiting for the flag.
    s.planted.store(true, std::memory_order_release);
    // An ASSERT inside plant only leaves the lambda, so its failure has to be looked up here to
    // end the test.
    if (testing::Test::HasFatalFailure()) return;
    // The paths below h.dir that may change during a run. The directory outside is not among them,
    // so the comparison covers it.
    const std::set<std::string> inside = {s.h.base, s.h.scratch, s.h.log, s.h.dir + "/control.commit"};
    // Taken after planting and before commit, so that only what commit and gc do can make a
    // difference.
    auto before = contentsBelow(s.h.dir, inside);

    proc commit = spawn({VORN_HOST_BIN, "commit", "-control", s.h.control});
    int code = commit.wait(10);
    EXPECT_NE(code, -1) << "commit did not end";
    EXPECT_EQ(code, a.stops ? 1 : 0) << commit.stdoutText() << commit.stderrText();
    proc gc = spawn({VORN_HOST_BIN, "gc", "-control", s.h.control});
    EXPECT_EQ(gc.wait(10), 0) << "gc did not end well: " << gc.stderrText();

    struct stat st{};
    ASSERT_EQ(::stat((s.outside + "/canary").c_str(), &st), 0);
    // contentsBelow records no modes, so the canary's is checked on its own.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(contentsBelow(s.h.dir, inside), before) << "something changed outside BASE_DIR and the share";
    // Asked over the connection opened before commit, so it shows that the same host process is
    // still serving.
    EXPECT_EQ(s.r->call("state", json::object()), 0) << "the host does not answer";
    // Runs after gc as well as commit, so what a row expects in BASE_DIR has to survive both.
    a.check(s);
  }
}

}  // namespace
}  // namespace vorn::test
