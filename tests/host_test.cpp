// vorn-host spoken to as a helper speaks to it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "rpc.h"
#include "testutil.h"
#include "testutil_host.h"
#include "view.h"

namespace vorn::test {
namespace {

// A trailing slash with no contents makes a directory, as with "empty/". The tests spell out
// names, counts and sizes from this table, so a change here breaks their expectations: "alpha\n"
// is 6 bytes, and "/" holds a.txt, docs, empty and src.
const std::vector<std::pair<std::string, std::string>> tree = {
    {"a.txt", "alpha\n"},
    {"docs/b.md", "bravo bravo\n"},
    {"docs/.b.md.summary.md", "# b\n"},
    {"docs/deep/c.txt", "charlie\n"},
    {"empty/", ""},
    {"src/main.c", "int main;\n"},
};

// Parses the reply even when the call failed, so a test that leaves out err notices a failure just
// through the fields it compares. Pass err where success itself is the point.
attr statOf(rpc& r, const std::string& p, int* err = nullptr) {
  msg m;
  int e = r.call("stat", {{"p", p}}, m);
  if (err) *err = e;
  return attrOf(m.j);
}

TEST(Host, ListingsParseBackAndMatchTheDirectory) {
  // The flags give the test something to tell apart: bare entries mixed with full ones, and a
  // links setting that must show up later in the "state" reply.
  hostRun h = startHost(tree, {"-bare-every", "2", "--links=false"});
  ASSERT_EQ(::symlink("a.txt", (h.base + "/link").c_str()), 0);
  ASSERT_EQ(::chmod((h.base + "/a.txt").c_str(), 0600), 0);
  auto r = connectHelper(h);

  struct want {
    std::string name;
    // 0 is a file, 1 a directory and 2 a symbolic link, as the rows below use it.
    uint8_t kind;
  };
  // Entries are compared by index, so the order counts too: names come back in byte order, which
  // puts ".b.md.summary.md" before "b.md".
  const std::vector<std::pair<std::string, std::vector<want>>> dirs = {
      {"/", {{"a.txt", 0}, {"docs", 1}, {"empty", 1}, {"link", 2}, {"src", 1}}},
      {"/docs", {{".b.md.summary.md", 0}, {"b.md", 0}, {"deep", 1}}},
      {"/empty", {}},
  };
  for (auto& [dir, names] : dirs) {
    SCOPED_TRACE(dir);
    msg m;
    ASSERT_EQ(r->call("list", {{"p", dir}}, m), 0);
    ASSERT_TRUE(m.hasList);
    // Must stop the test on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(m.list.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
      const listEntry& e = m.list[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, names[i].name);
      EXPECT_EQ(e.a.kind, names[i].kind);
      // Every second entry goes out bare; the rest carry what "stat" says.
      EXPECT_EQ(e.a.has, i % 2 == 0);
      // A bare entry still has its name and kind, checked above, but no status to compare. In "/",
      // a.txt, empty and src (0, 2, 4) are full, while docs and link (1, 3) are bare.
      if (!e.a.has) continue;
      std::string p = joinPath(dir, e.name);
      struct stat st;
      // lstat describes the entry itself, where stat would describe what a link points to.
      ASSERT_EQ(::lstat((h.base + p).c_str(), &st), 0);
      // The mask drops the file type bits, which the protocol carries as the kind instead.
      EXPECT_EQ(e.a.mode, st.st_mode & 07777);
      EXPECT_EQ(e.a.size, static_cast<uint64_t>(st.st_size));
      EXPECT_EQ(static_cast<int64_t>(e.a.mtime), st.st_mtim.tv_sec);
      EXPECT_EQ(e.a.backing, h.base + p);
      // The base's own status, exactly, for tools that compare what they saw on the host.
      EXPECT_EQ(e.a.ino, st.st_ino);
      EXPECT_TRUE(e.a.owned);
      EXPECT_EQ(e.a.uid, st.st_uid);
      EXPECT_EQ(e.a.gid, st.st_gid);
      // Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5000000020. The
      // mtime compared above has whole seconds alone.
      EXPECT_EQ(e.a.mtimeNs, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
      EXPECT_EQ(e.a.ctimeNs, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
      // The same entry asked for by the other route. A helper may learn of a file through "list"
      // or "stat", so both have to give the same key, inode and times.
      attr s = statOf(*r, p);
      EXPECT_EQ(s.ino, e.a.ino);
      EXPECT_EQ(s.ctimeNs, e.a.ctimeNs);
      EXPECT_EQ(e.a.key, s.key);
      EXPECT_FALSE(s.key.empty());
      EXPECT_EQ(s.kind, e.a.kind);
      EXPECT_EQ(s.size, e.a.size);
    }
  }

  msg state;
  ASSERT_EQ(r->call("state", json::object(), state), 0);
  EXPECT_EQ(state.j["links"], false);

  // Several at once: a directory that can't be listed is left out, the others are whole.
  msg many;
  // The call as a whole succeeds although two of the four paths can't be listed: /missing doesn't
  // exist and /a.txt is a file.
  ASSERT_EQ(r->call("lists", {{"ps", {"/docs", "/missing", "/a.txt", "/docs/deep"}}}, many), 0);
  ASSERT_TRUE(many.hasLists);
  // Checked before the lookups below, since operator[] would add an empty entry for a path that is
  // absent and so change the count.
  EXPECT_EQ(many.lists.size(), 2u);
  EXPECT_EQ(many.lists["/docs"].size(), 3u);
  ASSERT_EQ(many.lists["/docs/deep"].size(), 1u);
  EXPECT_EQ(many.lists["/docs/deep"][0].name, "c.txt");
}

TEST(Host, RulesMarkSealedFixedAndPackages) {
  std::string rules = tempDir("rules") + "/rules";
  // Written before the host starts, as its path goes on the command line. The comment and the
  // blank line are there to be skipped.
  writeFile(rules,
            "# comment\n"
            "sealed /src/**\n"
            "fixed *.md\n"
            "pkg /docs/deep\n"
            "\n");
  hostRun h = startHost(tree, {"-rules", rules});
  auto r = connectHelper(h);
  struct row {
    std::string dir, name;
    bool sealed, fixed, pkg;
  };
  const row rows[] = {
      {"/", "src", true, false, false},       {"/src", "main.c", true, false, false},
      {"/docs", "b.md", false, true, false},  {"/docs", "deep", false, false, true},
      {"/", "a.txt", false, false, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.dir + " " + w.name);
    msg m;
    ASSERT_EQ(r->call("list", {{"p", w.dir}}, m), 0);
    // Without this flag an entry missing from the listing would pass, because none of the checks
    // in the loop would run.
    bool seen = false;
    for (const listEntry& e : m.list) {
      if (e.name != w.name) continue;
      seen = true;
      EXPECT_EQ(e.a.sealed, w.sealed);
      EXPECT_EQ(e.a.fixed, w.fixed);
      EXPECT_EQ(e.a.pkg, w.pkg);
    }
    EXPECT_TRUE(seen);
    // "stat" has to agree with the listing on sealed and fixed; pkg is compared on the listing
    // alone.
    attr s = statOf(*r, joinPath(w.dir, w.name));
    EXPECT_EQ(s.sealed, w.sealed);
    EXPECT_EQ(s.fixed, w.fixed);
  }
  msg within;
  ASSERT_EQ(r->call("sealedwithin", {{"ps", {"/", "/docs", "/src"}}}, within), 0);
  // Answers come in the order of the question: "/" has /src below it, /docs has nothing sealed,
  // and /src is sealed itself.
  EXPECT_EQ(within.j["rs"], json({true, false, true}));
}

TEST(Host, KeysSurviveMovesAndWhereFindsThem) {
  hostRun h = startHost(tree);
  auto r = connectHelper(h);
  // Both keys are taken before the moves, so the later lookups have nothing but the key to go by.
  std::string fileKey = statOf(*r, "/docs/deep/c.txt").key;
  std::string dirKey = statOf(*r, "/docs/deep").key;
  ASSERT_FALSE(fileKey.empty());
  EXPECT_NE(fileKey, dirKey);

  // Behind the helper's back: the directory moves, then the file inside it is renamed.
  ASSERT_EQ(::rename((h.base + "/docs/deep").c_str(), (h.base + "/src/moved").c_str()), 0);
  // Uses the directory's new path, so it has to follow the first rename. The file has then changed
  // both its parent's path and its own name.
  ASSERT_EQ(::rename((h.base + "/src/moved/c.txt").c_str(), (h.base + "/src/moved/d.txt").c_str()), 0);

  // The last row is a key that no entry has: that is a successful call with an empty path, not an
  // error.
  const std::pair<std::string, std::string> cases[] = {
      {fileKey, "/src/moved/d.txt"},
      {dirKey, "/src/moved"},
      {statOf(*r, "/").key, "/"},
      {"0:0", ""},
  };
  for (auto& [key, path] : cases) {
    SCOPED_TRACE(key);
    msg m;
    ASSERT_EQ(r->call("where", {{"k", key}}, m), 0);
    EXPECT_EQ(str(m.j, "p"), path);
  }
  EXPECT_EQ(statOf(*r, "/src/moved/d.txt").key, fileKey);

  // Once the host knows the whole tree it answers misses without searching; moves and removals
  // made just before the question must still be seen.
  std::string goneKey = statOf(*r, "/src/main.c").key;
  // Where the file is now; each round renames it from here, so it must be updated at the end of
  // the round.
  std::string where0 = "/src/moved/d.txt";
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    // A miss is asked for right before the rename, so that the move happens after the host has had
    // reason to search the tree.
    EXPECT_EQ(r->call("where", {{"k", "0:0"}}), 0);
    // Even rounds move the file to a fresh name in /empty and odd rounds move it back:
    // /empty/e0.txt, /src/moved/d.txt, /empty/e2.txt and so on. Both the directory and the name
    // change each time, and the last round, 19, leaves it in /src/moved.
    std::string next = i % 2 ? "/src/moved/d.txt" : "/empty/e" + std::to_string(i) + ".txt";
    ASSERT_EQ(::rename((h.base + where0).c_str(), (h.base + next).c_str()), 0);
    msg m;
    ASSERT_EQ(r->call("where", {{"k", fileKey}}, m), 0);
    EXPECT_EQ(str(m.j, "p"), next);
    where0 = next;
  }
  // Taken while the file still exists; after the unlink there would be no way to ask for its key.
  std::string goneKey2 = statOf(*r, "/docs/b.md").key;
  ASSERT_EQ(::unlink((h.base + "/src/main.c").c_str()), 0);
  ASSERT_EQ(::unlink((h.base + "/docs/b.md").c_str()), 0);
  for (const std::string& k : {goneKey, goneKey2, fileKey}) {
    msg m;
    ASSERT_EQ(r->call("where", {{"k", k}}, m), 0);
    // The two removed files must give an empty path, while the file that was moved about is still
    // found. That rules out a host that simply forgets everything after a removal.
    EXPECT_EQ(str(m.j, "p"), k == fileKey ? where0 : "");
  }
}

TEST(Host, CloneIsAnIndependentCopy) {
  hostRun h = startHost(tree);
  auto r = connectHelper(h);
  msg m1, m2;
  ASSERT_EQ(r->call("clone", {{"p", "/docs/b.md"}}, m1), 0);
  ASSERT_EQ(r->call("clone", {{"p", "/docs/b.md"}}, m2), 0);
  std::string c1 = str(m1.j, "backing"), c2 = str(m2.j, "backing");
  // rfind with position 0 tests for a prefix: the copy must lie under the scratch directory.
  EXPECT_EQ(c1.rfind(h.scratch + "/", 0), 0u) << c1;
  EXPECT_NE(c1, c2);
  EXPECT_EQ(readFile(c1), "bravo bravo\n");

  // Independence is tried in both directions. A write to the first copy must not reach the base,
  // and a write to the base must not reach the second copy, which is still untouched at that
  // point.
  writeFile(c1, "changed copy\n");
  EXPECT_EQ(readFile(h.base + "/docs/b.md"), "bravo bravo\n");
  writeFile(h.base + "/docs/b.md", "changed base\n");
  EXPECT_EQ(readFile(c2), "bravo bravo\n");

  ASSERT_EQ(::symlink("a.txt", (h.base + "/link").c_str()), 0);
  struct row {
    std::string op, p;
    int err;
    std::string key, value;   // on success
  };
  // A link is refused with EINVAL rather than followed, and a directory gives EISDIR. "open" hands
  // out the base's own path, unlike "clone", which hands out a new one in scratch.
  const row rows[] = {
      {"clone", "/docs", EISDIR, "", ""},
      {"clone", "/missing", ENOENT, "", ""},
      {"clone", "/link", EINVAL, "", ""},
      {"open", "/a.txt", 0, "backing", h.base + "/a.txt"},
      {"open", "/docs", EISDIR, "", ""},
      {"open", "/link", EINVAL, "", ""},
      {"readlink", "/link", 0, "target", "a.txt"},
      {"readlink", "/a.txt", EINVAL, "", ""},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.op + " " + w.p);
    msg m;
    EXPECT_EQ(r->call(w.op, {{"p", w.p}}, m), w.err);
    // Rows that expect an error have no key, so just their error code is compared.
    if (!w.key.empty()) {
      EXPECT_EQ(str(m.j, w.key), w.value);
    }
  }
}

// Both ways of resolving: one system call per path, and one per component.
class Confined : public testing::TestWithParam<const char*> {};
// The whole test runs once per value; the value is handed to startHost as its third argument, so
// the host starts with that way of resolving.
INSTANTIATE_TEST_SUITE_P(Host, Confined, testing::Values("VORN_HOST_WALK=0", "VORN_HOST_WALK=1"));

TEST_P(Confined, EveryPathStaysInsideTheBase) {
  hostRun h = startHost(tree, {}, {GetParam()});
  // A sibling of the base, so that "../outside" from the base's root leads to it. The link in
  // /docs sits one level deeper and needs "../../outside" to get to the same place.
  std::string outside = h.dir + "/outside";
  ::mkdir(outside.c_str(), 0755);
  writeFile(outside + "/secret", "secret\n");
  ASSERT_EQ(::symlink(outside.c_str(), (h.base + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (h.base + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (h.base + "/docs/up").c_str()), 0);
  // With this link followed, "/root/etc" would name the machine's own /etc.
  ASSERT_EQ(::symlink("/", (h.base + "/root").c_str()), 0);
  auto r = connectHelper(h);

  struct row {
    std::string op;
    json req;
  };
  // Paths such as /rel/secret lead to a file that really exists once the link is followed, so an
  // error there means refusal, not absence. "abs/secret" lacks the leading slash, and
  // "/docs//b.md" is refused for its empty component although it would stay inside the base.
  const row rows[] = {
      {"stat", {{"p", "/../outside/secret"}}},  {"stat", {{"p", "/abs/secret"}}},
      {"stat", {{"p", "/rel/secret"}}},         {"stat", {{"p", "/docs/up/secret"}}},
      {"stat", {{"p", "/root/etc"}}},           {"stat", {{"p", "abs/secret"}}},
      {"stat", {{"p", "/docs/../../outside"}}}, {"stat", {{"p", "/docs//b.md"}}},
      {"list", {{"p", "/abs"}}},                {"list", {{"p", "/rel"}}},
      {"list", {{"p", "/.."}}},                 {"list", {{"p", "/root"}}},
      {"open", {{"p", "/abs/secret"}}},         {"open", {{"p", "/rel/secret"}}},
      {"open", {{"p", "/docs/up/secret"}}},     {"open", {{"p", "/abs"}}},
      {"clone", {{"p", "/rel/secret"}}},        {"clone", {{"p", "/abs"}}},
      {"clone", {{"p", "/../outside/secret"}}}, {"readlink", {{"p", "/abs/secret"}}},
      {"readlink", {{"p", "/.."}}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.op + " " + encode(w.req));
    msg m;
    // Which error comes back is left open, as it may depend on how the path was resolved. What
    // matters is that the call fails and that the reply carries neither a host path nor entries.
    EXPECT_NE(r->call(w.op, w.req, m), 0);
    EXPECT_FALSE(m.j.contains("backing"));
    EXPECT_TRUE(m.list.empty());
  }

  // Batches fail element by element.
  msg rs;
  // The batch itself returns 0; each refusal is in its own element's "err".
  ASSERT_EQ(r->call("stats", {{"ps", {"/abs/secret", "/rel/secret", "/../outside"}}}, rs), 0);
  for (const json& e : rs.j["rs"]) EXPECT_FALSE(str(e, "err").empty()) << e;
  msg many;
  ASSERT_EQ(r->call("lists", {{"ps", {"/abs", "/rel", "/docs/up", "/"}}}, many), 0);
  // /docs/up points to a directory too, yet is left out because it is a link. "/" shows that one
  // good path survives among bad ones.
  EXPECT_EQ(many.lists.size(), 1u);
  EXPECT_TRUE(many.lists.count("/"));

  // The links themselves are entries like any other, never followed.
  for (const char* p : {"/abs", "/rel", "/docs/up"}) {
    int err = 0;
    attr a = statOf(*r, p, &err);
    EXPECT_EQ(err, 0) << p;
    EXPECT_EQ(a.kind, 2) << p;
  }
  msg target;
  ASSERT_EQ(r->call("readlink", {{"p", "/rel"}}, target), 0);
  // The text of the link comes back as it was stored, not resolved to the place it leads to.
  EXPECT_EQ(str(target.j, "target"), "../outside");
}

TEST(Host, StatsAnswersEachPathOnItsOwn) {
  hostRun h = startHost(tree);
  auto r = connectHelper(h);
  struct row {
    std::string p, kind, err;
    uint64_t size;
  };
  // Serves as both request and expected answer. /a.txt/x gives ENOTDIR because a.txt is a file,
  // "bad" gives EINVAL for its missing slash, and the sizes are the lengths of "alpha\n" (6) and
  // "charlie\n" (8).
  const std::vector<row> rows = {
      {"/a.txt", "file", "", 6},      {"/missing", "", "ENOENT", 0}, {"/docs", "dir", "", 0},
      {"/a.txt/x", "", "ENOTDIR", 0}, {"bad", "", "EINVAL", 0},      {"/docs/deep/c.txt", "file", "", 8},
  };
  json ps = json::array();
  for (const row& w : rows) ps.push_back(w.p);
  msg m;
  ASSERT_EQ(r->call("stats", {{"ps", ps}}, m), 0);
  // Answers are matched to paths by position, so a failed path still has to take up its place.
  ASSERT_EQ(m.j["rs"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const json& e = m.j["rs"][i];
    SCOPED_TRACE(rows[i].p);
    EXPECT_EQ(str(e, "err"), rows[i].err);
    if (!rows[i].err.empty()) continue;
    EXPECT_EQ(str(e, "kind"), rows[i].kind);
    // A directory's size depends on the filesystem, so it is not compared.
    if (rows[i].kind == "file") {
      EXPECT_EQ(num(e, "size"), rows[i].size);
    }
    EXPECT_EQ(str(e, "backing"), h.base + rows[i].p);
  }
}

// Raw lines, as a broken or hostile helper might send them.
TEST(Host, BadRequestsGetErrorsAndTheHostLivesOn) {
  hostRun h = startHost(tree);
  const std::pair<std::string, std::string> rows[] = {
      {"this is not json", "EINVAL"},
      {"[1,2,3]", "EINVAL"},
      {R"({"id":1})", "EINVAL"},
      {R"({"id":2,"op":7})", "EINVAL"},
      {R"({"id":3,"op":"format-disk"})", "ENOTSUP"},
      {R"({"id":4,"op":"stat","p":5})", "EINVAL"},
      {R"({"id":5,"op":"stats","ps":"/a.txt"})", "EINVAL"},
      {R"({"id":6,"op":"list"})", "EINVAL"},
      {R"({"id":7,"op":"lists","ps":[1]})", "EINVAL"},
      {R"({"id":8,"op":"where","k":null})", "EINVAL"},
      {R"({"id":9,"op":"command","argv":"vorn-echo"})", "EINVAL"},
      {R"({"id":10,"op":"stat","p":"/a\u0000b"})", "EINVAL"},
  };
  for (auto& [line, err] : rows) {
    SCOPED_TRACE(line);
    // A new connection per line, so one bad line can't affect the answer to the next.
    int fd = connectUnix(h.socket);
    ASSERT_GE(fd, 0);
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a connection closed by the host into an error from send; without it
    // SIGPIPE would end the test program.
    ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    // Collected byte by byte up to the newline. If the host hangs up instead, read returns 0 and
    // the loop ends with what has arrived so far.
    std::string in;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') in += c;
    ::close(fd);
    json j = decodeLine(in);
    EXPECT_EQ(str(j, "err"), err) << in;
  }
  // A helper that leaves in the middle of a line, or with requests outstanding.
  for (const char* cut : {R"({"id":1,"op":"sta)", R"({"id":1,"op":"list","p":"/"})"
                                                    "\n"}) {
    // The first text has no newline and so never becomes a whole request. The second is complete,
    // but its sender is gone before reading the reply.
    int fd = connectUnix(h.socket);
    ASSERT_GE(fd, 0);
    ::send(fd, cut, strlen(cut), MSG_NOSIGNAL);
    ::close(fd);
  }
  // The proof that the host survived all of the above: a new helper gets a normal answer.
  auto r = connectHelper(h);
  EXPECT_EQ(r->call("stat", {{"p", "/a.txt"}}), 0);
}

TEST(Host, ASlowReplyHoldsUpNoOther) {
  // 20 ms. The fast request has to take at least this long, which shows that the delay really
  // applies.
  const int64_t delayUs = 20000;
  hostRun h = startHost(tree, {"-delay", std::to_string(delayUs)});
  auto r = connectHelper(h);
  // Declared before the thread, like slow, because the thread holds references to both until it is
  // joined.
  std::atomic<bool> slowDone{false};
  msg slow;
  std::thread t([&] {
    r->call("command", {{"argv", {"vorn-wait", "go"}}}, slow);
    slowDone = true;
  });
  // The tool waits for a file that only appears after the fast request is answered.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r->call("stat", {{"p", "/a.txt"}}), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // Can't be true yet, however slow the machine is: the tool's file is created further down.
  EXPECT_FALSE(slowDone);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), delayUs);
  // Must come before the join, which would otherwise wait for a tool that is itself waiting for
  // this file.
  writeFile(h.scratch + "/go", "");
  // The thread fills in slow, so it is read after the join and not before.
  t.join();
  EXPECT_EQ(str(slow.j, "stdout"), "ready\n");
}

// A stat or the copy of a file is answered by the thread that read it; one that takes long still
// holds up no other, and the reading, handed on meanwhile, stays with one thread once it is done.
TEST(Host, ASlowQuickRequestHoldsUpNoOther) {
  for (const char* op : {"stat", "clone"}) {
    SCOPED_TRACE(op);
    // Delays just the op under test by 400 ms; the "list" requests below are not slowed.
    hostRun h = startHost(tree, {"-fault", std::string(op) + "=delay:400000"});
    auto r = connectHelper(h);
    std::atomic<int> slowDone{0};
    std::vector<std::thread> slow;
    // Two, so that the reading has to be handed on a second time while the first request is still
    // being served.
    for (int i = 0; i < 2; i++) {
      slow.emplace_back([&] {
        EXPECT_EQ(r->call(op, {{"p", "/a.txt"}}), 0);
        slowDone++;
      });
      // The requests start at about 0 and 50 ms and "list" goes out at about 100 ms. The first
      // slow one then has some 300 ms left, which leaves room for the 200 ms limit below.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));   // being served
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r->call("list", {{"p", "/"}}), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slowDone, 0);
    EXPECT_LT(took, std::chrono::milliseconds(200));
    for (std::thread& t : slow) t.join();
    std::vector<std::thread> more;
    // Eight at once on the same connection, after the slow ones are done: the requests must still
    // be read and each caller must get its reply.
    for (int i = 0; i < 8; i++) more.emplace_back([&] { EXPECT_EQ(r->call("list", {{"p", "/docs"}}), 0); });
    for (std::thread& t : more) t.join();
  }
}

TEST(Host, ChangesBehindTheHelpersBackArePushed) {
  hostRun h = startHost(tree);
  auto r = connectHelper(h);
  ASSERT_EQ(r->call("subscribe", json::object()), 0);
  // Only what has been read is watched: listings of some directories, a file's "stat" in others.
  for (const char* d : {"/", "/docs/deep", "/empty"}) ASSERT_EQ(r->call("list", {{"p", d}}), 0) << d;
  for (const char* f : {"/docs/b.md", "/src/main.c"}) ASSERT_EQ(r->call("stat", {{"p", f}}), 0) << f;
  struct row {
    const char* what;
    std::function<void()> change;
    // "paths" is for an entry whose contents or attributes changed, "entries" for a name that
    // appeared or went away. A rename therefore reports both its old and its new name.
    std::string key;                 // "paths" or "entries"
    std::vector<std::string> want;   // all of these arrive
  };
  const std::string b = h.base;
  // The rows run in order and build on each other: /fresh has to exist before a file is written
  // inside it, and /docs has to be moved there before its c.txt is changed at the new place.
  const row rows[] = {
      {"write", [&] { writeFile(b + "/a.txt", "new contents\n"); }, "paths", {"/a.txt"}},
      {"chmod", [&] { ::chmod((b + "/docs/b.md").c_str(), 0600); }, "paths", {"/docs/b.md"}},
      {"create", [&] { writeFile(b + "/docs/deep/new.txt", "x"); }, "entries", {"/docs/deep/new.txt"}},
      {"remove", [&] { ::unlink((b + "/src/main.c").c_str()); }, "entries", {"/src/main.c"}},
      {"rename", [&] { ::rename((b + "/a.txt").c_str(), (b + "/empty/a2.txt").c_str()); }, "entries",
       {"/a.txt", "/empty/a2.txt"}},
      {"new dir", [&] { ::mkdir((b + "/fresh").c_str(), 0755); }, "entries", {"/fresh"}},
      // The new directory is watched as well.
      {"inside new dir", [&] { writeFile(b + "/fresh/inner", "y"); }, "entries", {"/fresh/inner"}},
      {"moved dir", [&] { ::rename((b + "/docs").c_str(), (b + "/fresh/docs").c_str()); }, "entries",
       {"/docs", "/fresh/docs"}},
      // Watches follow the directory to its new place.
      {"inside moved dir", [&] { writeFile(b + "/fresh/docs/deep/c.txt", "z"); }, "paths",
       {"/fresh/docs/deep/c.txt"}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    // Cleared before the change, so that a late look at an earlier row's pushes can't satisfy this
    // one.
    clearPushes();
    w.change();
    // Kept across polls, as the wanted paths may arrive in separate pushes. Seeing the same push
    // again does no harm in a set, and paths beyond the wanted ones are accepted.
    std::set<std::string> got;
    bool all = eventually([&] {
      for (const msg& m : pushes()) {
        if (str(m.j, "push") != "inval") continue;
        for (const std::string& p : strs(m.j, w.key)) got.insert(p);
      }
      for (const std::string& p : w.want)
        if (!got.count(p)) return false;
      return true;
    });
    EXPECT_TRUE(all) << encode(json(got));
  }
}

TEST(Host, AskAndInvalTravelThroughTheControlSocket) {
  hostRun h = startHost(tree);
  std::string host = VORN_HOST_BIN;
  // Nobody to ask yet.
  proc none = spawn({host, "ask", "-control", h.control, "-timeout", "5", "stats"});
  // 1 means the question could not be answered; a command line that makes no sense gives 2, as at
  // the end of this test.
  EXPECT_EQ(none.wait(), 1);
  EXPECT_NE(none.stderrText().find("no helper"), std::string::npos);

  // Two helpers: questions go to the one that subscribed last, invalidations to both.
  auto other = connectHelper(h);
  // Subscribes first on purpose, so that the other connection is the latest and gets the
  // questions.
  ASSERT_EQ(other->call("subscribe", json::object()), 0);
  auto r = connectHelper(h, true);
  ASSERT_EQ(r->call("subscribe", json::object()), 0);
  // Only what has been read is watched: listings of some directories, a file's "stat" in others.
  for (const char* d : {"/", "/docs/deep", "/empty"}) ASSERT_EQ(r->call("list", {{"p", d}}), 0) << d;
  for (const char* f : {"/docs/b.md", "/src/main.c"}) ASSERT_EQ(r->call("stat", {{"p", f}}), 0) << f;
  struct row {
    std::vector<std::string> args;
    json question;   // what the helper is asked
  };
  // The three ways to write a question: a whole JSON object, a bare word that becomes "q", and a
  // word followed by key=value pairs. "depth=2" turns into the number 2, while "note=a b" stays a
  // string.
  const row rows[] = {
      {{R"({"q":"stats","reset":true})"}, {{"q", "stats"}, {"reset", true}}},
      {{"edits"}, {{"q", "edits"}}},
      {{"walk", "p=/docs", "depth=2", "note=a b"}, {{"q", "walk"}, {"p", "/docs"}, {"depth", 2}, {"note", "a b"}}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.question.dump());
    clearPushes();
    std::vector<std::string> argv = {host, "--control=" + h.control};
    // Gives host, "ask", "--control=...", then the arguments. The other calls write the flag as
    // "-control" and a separate value, so both spellings are covered.
    argv.insert(argv.begin() + 1, "ask");
    argv.insert(argv.end(), w.args.begin(), w.args.end());
    proc p = spawn(argv);
    ASSERT_EQ(p.wait(), 0) << p.stderrText();
    EXPECT_EQ(p.stdoutText(), encode({{"echo", w.question}}) + "\n");
    auto got = pushes();
    // Pushes to both helpers are collected together, so exactly one means that the other helper
    // was not asked.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0].j, "push"), "ask");
    EXPECT_FALSE(str(got[0].j, "qid").empty());
  }

  // "reset" takes no paths and is sent as a flag instead of a list.
  const std::pair<std::vector<std::string>, json> invals[] = {
      {{"paths", "/a.txt"}, {{"push", "inval"}, {"paths", {"/a.txt"}}}},
      {{"entries", "/x", "/y"}, {{"push", "inval"}, {"entries", {"/x", "/y"}}}},
      {{"reset"}, {{"push", "inval"}, {"reset", true}}},
  };
  for (auto& [args, want] : invals) {
    SCOPED_TRACE(want.dump());
    clearPushes();
    std::vector<std::string> argv = {host, "inval", "-control", h.control};
    argv.insert(argv.end(), args.begin(), args.end());
    proc p = spawn(argv);
    ASSERT_EQ(p.wait(), 0) << p.stderrText();
    // The command may exit before both helpers have read their push, so this has to wait. After a
    // question there is no need: its answer proves that the push arrived.
    EXPECT_TRUE(eventually([&] { return pushes().size() >= 2; }));
    auto got = pushes();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].j, want);
    EXPECT_EQ(got[1].j, want);
  }
  proc bad = spawn({host, "inval", "-control", h.control, "sideways", "/a"});
  EXPECT_EQ(bad.wait(), 2);
}

TEST(Host, ToolsDriveTheWholeProxyFlow) {
  hostRun h = startHost(tree);
  auto r = connectHelper(h);
  // Names this transfer's directory under the scratch share; input is staged there and results are
  // fetched from there.
  const std::string xfer = "0123456789abcdef";
  const std::string xdir = h.scratch + "/xfer/" + xfer;

  msg echo;
  // "a b" must arrive as one argument and "-c" as plain text, which shows that the command line is
  // passed on as a list and not split again.
  ASSERT_EQ(r->call("command", {{"argv", {"vorn-echo", "a b", "-c"}}, {"cwd", "/w"}, {"stdin", "in\n"}}, echo), 0);
  EXPECT_EQ(decodeLine(str(echo.j, "stdout")), json({{"argv", {"vorn-echo", "a b", "-c"}}, {"cwd", "/w"}, {"stdin", "in\n"}}));
  EXPECT_EQ(num(echo.j, "exit"), 0);

  // A file tool asks for its input first, then works on the staged copy.
  json req = {{"argv", {"vorn-doc", "notes.txt", "out/sum.md"}}, {"cwd", "/home/u"}, {"xfer", xfer}};
  msg first;
  ASSERT_EQ(r->call("command", req, first), 0);
  // No input was staged, so the reply names what is missing instead of a result. The relative name
  // is resolved against cwd: /home/u and notes.txt.
  EXPECT_EQ(first.j["need"], json({"/home/u/notes.txt"}));
  std::string staged = xdir + "/in/0/notes.txt";
  ::mkdir((h.scratch + "/xfer").c_str(), 0755);
  ::mkdir(xdir.c_str(), 0755);
  ::mkdir((xdir + "/in").c_str(), 0755);
  ::mkdir((xdir + "/in/0").c_str(), 0755);
  // The test plays the helper's part and puts the copy in place. The text has 2 lines, 3 words and
  // 8 + 6 = 14 bytes, the numbers expected in the summary below.
  writeFile(staged, "one two\nthree\n");
  // Maps the path the tool asked for to the copy it should read; the rest of the request is
  // repeated unchanged.
  req["staged"] = {{"/home/u/notes.txt", staged}};
  msg second;
  ASSERT_EQ(r->call("command", req, second), 0);
  EXPECT_EQ(num(second.j, "exit"), 0) << str(second.j, "stderr");
  ASSERT_EQ(second.j["files"].size(), 1u);
  const json& f = second.j["files"][0];
  // "to" is where the result belongs in the caller's view, "from" where the host left it in the
  // transfer area. Putting it in place is left to the helper.
  EXPECT_EQ(str(f, "to"), "/home/u/out/sum.md");
  EXPECT_EQ(str(f, "from").rfind(xdir + "/", 0), 0u);
  EXPECT_EQ(readFile(str(f, "from")), "# notes.txt\n\nlines: 2\nwords: 3\nbytes: 14\n");

  // A staged path outside the transfer area is never read.
  writeFile(h.dir + "/private", "keep out\n");
  req["staged"] = {{"/home/u/notes.txt", h.dir + "/private"}};
  msg sneaky;
  // The call succeeds and the failure is in the tool's exit code, with no result file to fetch.
  ASSERT_EQ(r->call("command", req, sneaky), 0);
  EXPECT_NE(num(sneaky.j, "exit"), 0);
  EXPECT_TRUE(list(sneaky.j, "files").empty());

  // A tree comes back as one directory.
  msg media;
  ASSERT_EQ(r->call("command", {{"argv", {"vorn-media", "frames"}}, {"cwd", "/w"}, {"xfer", xfer}}, media), 0);
  // One element marked "dir" stands for the whole tree; the files inside are not listed one by
  // one.
  ASSERT_EQ(media.j["files"].size(), 1u);
  const json& d = media.j["files"][0];
  EXPECT_EQ(str(d, "to"), "/w/frames");
  EXPECT_TRUE(boolean(d, "dir"));
  EXPECT_EQ(readFile(str(d, "from") + "/frames/2.txt"), "frame 2\n");

  msg unknown;
  // An unknown tool is also a command that ran and failed, not a failed request, so the caller
  // gets an exit code and a message naming the tool.
  ASSERT_EQ(r->call("command", {{"argv", {"/usr/bin/vorn-nothing"}}}, unknown), 0);
  EXPECT_NE(num(unknown.j, "exit"), 0);
  EXPECT_NE(str(unknown.j, "stderr").find("vorn-nothing"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
