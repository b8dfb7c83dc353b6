// Vorn's questions and pushes: the dispatcher in process, and end to end through a real mount
// with vorn-host asking.
#include "overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc.h"
#include "stats.h"
#include "testutil.h"
#include "testutil_host.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

using test::json;
using test::ask;
using test::hostCmd;

// A name that was never counted reads as 0, so callers can subtract two snapshots without first
// checking that the counter exists in either of them.
int64_t counter(const json& stats, const std::string& name) { return stats.value(name, int64_t(0)); }

// ---- In process: routing, counters, and how pushes are run. ----

TEST(Dispatch, UnknownKindsAndOperationsFailAndAreCounted) {
  // One question, the exact answer it must get, and the counters it must move. The comparison is
  // on whole JSON values, so an extra field in an answer fails the row.
  struct row {
    json q;
    json want;
    std::vector<std::string> counted;   // each grows by one
  };
  const row rows[] = {
      {{{"q", "nope"}}, {{"err", "EINVAL"}}, {"q.nope"}},
      {json::object(), {{"err", "EINVAL"}}, {"q."}},
      {{{"q", 7}}, {{"err", "EINVAL"}}, {"q."}},
      {{{"q", "Stats"}}, {{"err", "EINVAL"}}, {"q.Stats"}},   // byte for byte
      {{{"q", "op"}}, {{"err", "ENOTSUP"}}, {"q.op"}},
      {{{"q", "op"}, {"req", {{"op", "zap"}, {"p", "/x"}}}}, {{"err", "ENOTSUP"}}, {"q.op", "q.op.zap"}},
      {{{"q", "op"}, {"req", "stat"}}, {{"err", "ENOTSUP"}}, {"q.op"}},
      // Any kind carrying a request object counts its operation.
      {{{"q", "nope"}, {"req", {{"op", "stat"}}}}, {{"err", "EINVAL"}}, {"q.nope", "q.op.stat"}},
      {{{"q", "batch"}}, {{"failed", json::array()}}, {"q.batch"}},
      {{{"q", "batch"}, {"ops", {5, {{"op", "zap"}}, "x"}}},
       {{"failed", {{0, "ENOTSUP"}, {1, "ENOTSUP"}, {2, "ENOTSUP"}}}},
       {"q.batch"}},
      {{{"q", "resolve"}}, {{"r", json::array()}}, {"q.resolve"}},
  };
  // The counters belong to the process and other tests may have moved them, so each row takes a
  // snapshot before and after without resetting and looks at the difference. A question with both
  // a kind and a request operation moves two counters, for instance q.op and q.op.zap.
  for (const row& w : rows) {
    SCOPED_TRACE(w.q.dump());
    json before = takeStats(false);
    EXPECT_EQ(answer(w.q), w.want);
    json after = takeStats(false);
    for (const std::string& c : w.counted) EXPECT_EQ(counter(after, c) - counter(before, c), 1) << c;
    // A missing kind and one that is not text both count under the empty name: {"q": 7} moves "q."
    // and its time lands under "ms.q.". Even a question that fails must leave a timing entry.
    std::string kind = w.q.is_object() && w.q.contains("q") && w.q["q"].is_string() ? w.q["q"].get<std::string>() : "";
    EXPECT_TRUE(after.contains("ms.q." + kind));
  }
  json s = answer({{"q", "stats"}, {"reset", false}});
  EXPECT_TRUE(s["stats"].contains("mem.heap.mb"));
}

// Pushes run side by side up to a bound; past it they wait, and are taken in arrival order.
struct pushProbe {
  // Guards open and started. The atomics below are read by the test while tasks are still running,
  // so they do without it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;                // under mu: blockers may finish
  std::vector<int> started;         // under mu: numbered pushes, in the order they ran
  // The value of most is the highest running has been since it was last set to 0. A task touches
  // done last, so once done reaches the number of pushes sent, no task uses the probe any more.
  std::atomic<int> running{0}, most{0}, blocked{0}, done{0};
};
// The push handler gets a kind and a message and nothing else, so it finds its probe through this
// pointer. It refers to an object on the test's stack and must be set before the first push.
pushProbe* probe = nullptr;

// Reads the kernel's own count of this process's threads. "Threads:" is eight characters long, and
// stoi skips the blank space after it. If the line is not found the count is 0.
int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// Handler for both kinds of push. A "block" push holds its task until the test opens the gate; any
// other kind records its number and returns.
void probed(const std::string& kind, msg m) {
  pushProbe& p = *probe;
  int now = ++p.running;
  // Raises most to now unless another task has already gone higher. A failed exchange loads the
  // current value into k: with now 5 and most 3 it stores 5, but if another task stores 6 first, k
  // becomes 6 and the loop ends.
  for (int k = p.most.load(); now > k && !p.most.compare_exchange_weak(k, now);) {
  }
  if (kind == "block") {
    // Counted before waiting, so the test can tell when every blocker has really taken a task.
    p.blocked++;
    std::unique_lock lk(p.mu);
    // The predicate is checked under the mutex before sleeping, so a blocker that arrives after
    // the gate has opened does not wait at all.
    p.cv.wait(lk, [&] { return p.open; });
  } else {
    // The list is in running order only because a single task is free during the numbered burst.
    // In the later free burst the lock just keeps the vector whole, and the order is not checked.
    std::lock_guard lk(p.mu);
    p.started.push_back(static_cast<int>(num(m.j, "i")));
  }
  // Running goes down before done goes up. When the test sees the full done count, running is
  // therefore already back at 0 and most can be measured afresh.
  --p.running;
  ++p.done;
}

// Two bursts of 10000 pushes: the first with one free task, to show arrival order, the second with
// all tasks free, to show the bound on how many run at once.
TEST(Pushes, ABurstRunsOnBoundedTasksInArrivalOrder) {
  constexpr int n = 10000;
  pushProbe p;
  probe = &p;
  // Taken before the first push, so that whatever threads the process already has are not charged
  // to the pushes.
  int before = threadCount();
  // All tasks but one held: the burst then runs one push at a time, so the order shows.
  for (int i = 0; i + 1 < maxPushTasks; i++) runPush(probed, "block", msg());
  // The burst must not start until all the blockers hold their tasks; otherwise several numbered
  // pushes could run side by side and their order would mean nothing.
  ASSERT_TRUE(test::eventually([&] { return p.blocked.load() == maxPushTasks - 1; }));
  int most = 0;
  for (int i = 0; i < n; i++) {
    msg m;
    m.j = {{"i", i}};
    runPush(probed, "inval", std::move(m));
    // Sampled ten times, at pushes 0, 1000 and so on up to 9000, because each sample reads a file
    // under /proc. A thread for each waiting push would show clearly in these counts.
    if (i % 1000 == 0) most = std::max(most, threadCount());
  }
  ASSERT_TRUE(test::eventually([&] { return p.done.load() == n; }, 60));
  // The thread count may rise by the task bound plus two, which leaves a little room for threads
  // that are not push tasks.
  EXPECT_LE(most - before, maxPushTasks + 2);
  {
    std::lock_guard lk(p.mu);
    std::vector<int> want(n);
    for (int i = 0; i < n; i++) want[i] = i;
    EXPECT_EQ(p.started, want);
    p.started.clear();
    // Set while holding the mutex, so a blocker cannot check the gate, find it closed, and then
    // sleep through the notification that follows.
    p.open = true;
  }
  p.cv.notify_all();
  // The blockers now count as done too: the n numbered pushes plus the maxPushTasks - 1 that were
  // held. This must be reached before most is reset, or the released blockers would be mixed into
  // the second measurement.
  ASSERT_TRUE(test::eventually([&] { return p.done.load() == n + maxPushTasks - 1; }));

  // Free to run side by side, they never exceed the bound.
  p.most = 0;
  // These messages carry no number, since nothing looks at their order. All tasks are free this
  // time, so running can climb as far as the bound allows.
  for (int i = 0; i < n; i++) runPush(probed, "inval", msg());
  // The done count is never reset, so it has to cover both bursts and the blockers.
  ASSERT_TRUE(test::eventually([&] { return p.done.load() == 2 * n + maxPushTasks - 1; }, 60));
  EXPECT_LE(p.most.load(), maxPushTasks);
  EXPECT_TRUE(test::eventually([&] { return p.running.load() == 0; }));
}

// ---- vorn-host ask: the short forms, against a helper that echoes what it is asked. ----

TEST(HostAsk, ShortFormsBuildTheirQuestions) {
  test::hostRun h = test::startHost({{"a.txt", "a"}});
  rpc* r = test::connectHelper(h, true);
  ASSERT_EQ(r->call("subscribe", json::object()), 0);
  // Runs one ask as its own process, with the binary, the subcommand and the control address put
  // in front of the given words. The output is collected after the process has ended, so it is
  // complete.
  auto run = [&](std::vector<std::string> args, int want, std::string* out = nullptr) {
    args.insert(args.begin(), {VORN_HOST_BIN, "ask", "-control", h.control});
    test::proc p = test::spawn(args);
    EXPECT_EQ(p.wait(), want) << p.stderrText();
    if (out) *out = p.stdoutText();
  };
  struct row {
    std::vector<std::string> args;
    json question;
  };
  // Each row pairs command words with the question they must become. Modes are read as octal, so
  // "700" becomes 0700, which is 448. The word noreplace becomes flag 1. An argument like "k=v"
  // stays whole where setxattr expects a value, while "p=/docs" after walk sets a field. Bare walk
  // means everything from the root, but once fields are named, the ones left out are not filled
  // in. A batch entry may be short words or JSON.
  const row rows[] = {
      {{"table"}, {{"q", "table"}}},
      {{"reset"}, {{"q", "reset"}}},
      {{"walk"}, {{"q", "walk"}, {"p", "/"}, {"files", true}, {"frames", true}}},
      {{"walk", "/docs", "units"}, {{"q", "walk"}, {"p", "/docs"}, {"units", true}}},
      {{"walk", "p=/docs", "files=true"}, {{"q", "walk"}, {"p", "/docs"}, {"files", true}}},
      {{"resolve", "/a", "/b c"}, {{"q", "resolve"}, {"paths", {"/a", "/b c"}}}},
      {{"stats"}, {{"q", "stats"}, {"reset", false}}},
      {{"stats", "reset"}, {{"q", "stats"}, {"reset", true}}},
      {{"profile", "2.5"}, {{"q", "profile"}, {"s", 2.5}}},
      {{"op", "mkdir", "/d", "700"}, {{"q", "op"}, {"req", {{"op", "mkdir"}, {"p", "/d"}, {"mode", 0700}}}}},
      {{"op", "rename", "/a", "/b", "noreplace"},
       {{"q", "op"}, {"req", {{"op", "rename"}, {"from", "/a"}, {"to", "/b"}, {"flags", 1}}}}},
      {{"op", "setxattr", "/a", "user.x", "k=v"},
       {{"q", "op"}, {"req", {{"op", "setxattr"}, {"p", "/a"}, {"name", "user.x"}, {"value", "k=v"}}}}},
      {{"batch", "unlink /a", R"({"op":"stat","p":"/"})", "getxattr /a user.x"},
       {{"q", "batch"},
        {"ops",
         {{{"op", "unlink"}, {"p", "/a"}},
          {{"op", "stat"}, {"p", "/"}},
          {{"op", "getxattr"}, {"p", "/a"}, {"name", "user.x"}}}}}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.question.dump());
    std::string out;
    run(w.args, 0, &out);
    // Compared as text rather than parsed, so the encoding and the single newline at the end are
    // checked as well.
    EXPECT_EQ(out, encode({{"echo", w.question}}) + "\n");
  }
  // Words that cannot form a question must end with exit code 2: an unknown operation, a mode with
  // a digit that is not octal, a missing path, or a word the form does not know. Each entry needs
  // at least two words, because the trace line below reads both.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"op", "zap", "/a"}, {"op", "mkdir", "/d", "9"}, {"op", "stat"}, {"table", "x"}, {"walk", "/a", "sideways"},
           {"stats", "now"}, {"batch", "rename /a"}, {"nope", "x"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    run(bad, 2);
  }
  // For a person: the same answer, spread over lines where it does not fit on one.
  std::string out;
  // Twenty long paths cannot fit on one line, so the output must have more than twenty line breaks
  // and still parse to the same question.
  std::vector<std::string> many = {"-pretty", "resolve"};
  for (int i = 0; i < 20; i++) many.push_back("/some/longer/path/" + std::to_string(i));
  run(many, 0, &out);
  EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 20);
  EXPECT_EQ(json::parse(out)["echo"]["paths"].size(), 20u);
}

// ---- End to end: vorn-host serving a base directory, the helper mounted over it. ----

const auto* privateNs = testing::AddGlobalTestEnvironment(new test::privateNamespace);

using test::mountedTree;
using test::readFile;
using test::writeFile;

// A directory that cannot be opened gives an empty set instead of an exception, which suits the
// polling checks. Being a set, it hides the listing order.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

// Sets access and modification time alike. The fraction becomes nanoseconds: 1.5 gives 1 second
// and 500000000 nanoseconds. Tests use whole and half seconds, which a double holds exactly, so
// the times that come back can be compared for equality. A symbolic link is changed itself, not
// its target.
void setTime(const std::string& path, double t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - static_cast<double>(ts[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

//   /docs: a.txt, b.txt (mode 0644, mtime 1.5), empty/     /old: x.txt     /rm.txt  /top.txt
//   /w: .hidden/h, Icon\r, Icon, d/ff, f1, pkg.app/inner (a package), units/u (fixed)
class Answers : public testing::Test {
 protected:
  // Fixes the umask for the process, so that modes given to mkdir and open come out as written and
  // the expected 0755 and 0600 hold wherever the tests run.
  static void SetUpTestSuite() { ::umask(022); }
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
    // Parents come before their children, since mkdir makes one level at a time. The base is
    // complete before the mount starts, so nothing has to be refreshed during set-up.
    for (const char* d : {"docs", "docs/empty", "old", "w", "w/.hidden", "w/d", "w/pkg.app", "w/units"})
      ::mkdir(b(d).c_str(), 0755);
    // Each file holds its own file name as contents. Tests rely on this: docs/b.txt is 5 bytes
    // long, and reading "b.txt" back shows that the base version is being served.
    for (const char* f : {"docs/a.txt", "docs/b.txt", "old/x.txt", "rm.txt", "top.txt", "w/.hidden/h", "w/Icon\r",
                          "w/Icon", "w/d/ff", "w/f1", "w/pkg.app/inner", "w/units/u"})
      writeFile(b(f), std::filesystem::path(f).filename().string());
    ::chmod(b("docs/b.txt").c_str(), 0644);
    // Has to come after the file is written, because writing would move its modification time to
    // now.
    setTime(b("docs/b.txt"), 1.5);
    ASSERT_TRUE(t.start("pkg /w/pkg.app\nfixed /w/units\n"));
    // An answer learns the root's key; every base entry's key is then known.
    ask(t, {{"q", "edits"}});
    json r = ask(t, {{"q", "resolve"}, {"paths", basePaths}});
    // Answers come in the order of the paths asked about, so the index ties each key to its path.
    // An entry without a key is stored as "".
    for (size_t i = 0; i < basePaths.size(); i++) keys[basePaths[i]] = r["r"][i].value("key", "");
    ASSERT_FALSE(keys["/"].empty());
  }
  // GoogleTest calls this after a skipped or failed SetUp too, so stop can be reached for a tree
  // that was never started.
  void TearDown() override { t.stop(); }

  // The next two turn a relative path into the two views of the same tree: at is the path on the
  // mount, where changes go through the helper, and b is the path in the base directory, where
  // changes happen behind its back.
  std::string at(const std::string& rel) const { return t.at(rel); }
  std::string b(const std::string& rel) const { return t.base + "/" + rel; }
  // Works for the paths in basePaths; for another path the map throws, which fails the test.
  std::string key(const std::string& p) { return keys.at(p); }
  // How an edit names an existing base directory: "k:" and its key. A directory made in the
  // overlay is named "t:" and its temporary name instead, as in "t:t1".
  std::string ref(const std::string& p) { return "k:" + keys.at(p); }
  // The local file the overlay holds for a path, whole and relative to the scratch share.
  std::string backing(const std::string& p) {
    // The result is "" when the entry has no local file, as with an untouched base file or a
    // directory.
    json r = ask(t, {{"q", "resolve"}, {"paths", {p}}});
    return r["r"][0].value("backing", "");
  }
  // Edits name a local file relative to the scratch share, while resolve and table give its whole
  // path. With the share at /tmp/s, a backing of /tmp/s/7 becomes "7".
  std::string copy(const std::string& p) {
    std::string whole = backing(p);
    EXPECT_TRUE(whole.starts_with(t.scratch + "/")) << whole;
    // The start is held to the string's length because substr throws past the end. An empty
    // backing then gives "" and a failed expectation rather than an exception.
    return whole.substr(std::min(whole.size(), t.scratch.size() + 1));
  }

  mountedTree t;
  const std::vector<std::string> basePaths = {"/", "/docs", "/docs/a.txt", "/docs/b.txt", "/old", "/old/x.txt",
                                              "/rm.txt", "/top.txt"};
  // Filled once in SetUp and still used after resets, so the tests also require that a base
  // entry's key survives a reset.
  std::map<std::string, std::string> keys;
};

// Builds the answer expected from a table question. A section with nothing in it is null, not an
// empty array, and the comparisons depend on that difference.
json table(json moved, json removed, json made, json edited) {
  return {{"moved", moved}, {"removed", removed}, {"made", made}, {"edited", edited}};
}

// Runs each scenario from a freshly reset overlay on one mount and compares both reports: edits,
// which names things by key, and table, which names them by path.
TEST_F(Answers, EditsAndTableReportWhatWasDoneOnTheMount) {
  const json null;
  struct scenario {
    const char* name;
    std::function<void()> act;
    // Functions rather than values, because the expected answers contain names of local files that
    // do not exist until act has run.
    std::function<json()> edits, table;
  };
  // A failed ASSERT here leaves just this lambda, not the scenario or the test. The loop below
  // checks for it after act returns.
  auto ok = [](int r) { ASSERT_EQ(r, 0) << strerror(errno); };
  // Where a list holds pairs of strings, json::array is spelled out: the JSON library would
  // otherwise read a braced list of such pairs as an object with the first strings as its names.
  // Lists of three or more fields do not have this problem.
  const scenario scenarios[] = {
      {"a new directory holding a new file",
       [&] {
         ok(::mkdir(at("n1").c_str(), 0755));
         writeFile(at("n1/f"), "x");
       },
       [&]() -> json {
         // The new directory is reported before the file in it, because the file's "in" refers to
         // the temporary name t1 that the frame introduces.
         return {{"edits",
                  {{{"e", "frame"}, {"t", "t1"}, {"in", ref("/")}, {"name", "n1"}},
                   {{"e", "create"}, {"in", "t:t1"}, {"name", "f"}, {"copy", copy("/n1/f")}}}},
                 {"moves", null}};
       },
       [&] { return table(null, null, {{"/n1", "dir", ""}, {"/n1/f", "file", backing("/n1/f")}}, null); }},
      {"a base file given new contents",
       [&] {
         // Appending keeps the old contents, so the helper must hold the whole file locally, and
         // the edit then points at that copy.
         std::ofstream(at("docs/a.txt"), std::ios::app) << "more";
       },
       [&]() -> json {
         return {{"edits", {{{"e", "edit"}, {"k", key("/docs/a.txt")}, {"from", ref("/docs")}, {"copy", copy("/docs/a.txt")}}}},
                 {"moves", null}};
       },
       [&] { return table(null, null, null, json::array({json::array({"/docs/a.txt", backing("/docs/a.txt")})})); }},
      {"a rename within one directory",
       [&] { ok(::rename(at("docs/b.txt").c_str(), at("docs/b2.txt").c_str())); },
       [&]() -> json {
         // A move holds the entry's key, the directory it came from, the one it is in now, its
         // present name and a flag. The flag is true for this rename in place and false for the
         // moves below that change directory and keep the name. A pure move makes no edit.
         return {{"edits", null}, {"moves", {{key("/docs/b.txt"), ref("/docs"), ref("/docs"), "b2.txt", true}}}};
       },
       [&] { return table(json::array({json::array({"/docs/b.txt", "/docs/b2.txt"})}), null, null, null); }},
      {"a move to another directory under the same name",
       [&] { ok(::rename(at("docs/b.txt").c_str(), at("old/b.txt").c_str())); },
       [&]() -> json {
         return {{"edits", null}, {"moves", {{key("/docs/b.txt"), ref("/docs"), ref("/old"), "b.txt", false}}}};
       },
       [&] { return table(json::array({json::array({"/docs/b.txt", "/old/b.txt"})}), null, null, null); }},
      {"a removed base file comes last",
       [&] {
         // The removal is done first and yet expected last: the answer's order does not follow the
         // order of the actions.
         ok(::unlink(at("rm.txt").c_str()));
         ok(::chmod(at("top.txt").c_str(), 0600));
       },
       [&]() -> json {
         return {{"edits",
                  {{{"e", "attrs"}, {"k", key("/top.txt")}, {"mode", 0600}},
                   {{"e", "remove"}, {"k", key("/rm.txt")}, {"from", ref("/")}}}},
                 {"moves", null}};
       },
       [&] { return table(null, {"/rm.txt"}, null, null); }},
      {"a base file removed and made again",
       [&] {
         // The two reports differ here on purpose. In edits the new file takes over the old key
         // and appears as a single edit, while table lists the path both as removed and as made.
         ok(::unlink(at("docs/a.txt").c_str()));
         writeFile(at("docs/a.txt"), "new");
       },
       [&]() -> json {
         return {{"edits", {{{"e", "edit"}, {"k", key("/docs/a.txt")}, {"from", ref("/docs")}, {"copy", copy("/docs/a.txt")}}}},
                 {"moves", null}};
       },
       [&] { return table(null, {"/docs/a.txt"}, {{"/docs/a.txt", "file", backing("/docs/a.txt")}}, null); }},
      {"a new file renamed over a base file",
       [&] {
         // Saving through a temporary file must look the same as the case above: an edit of the
         // base file, with no trace of the name docs/tmp.
         writeFile(at("docs/tmp"), "n");
         ok(::rename(at("docs/tmp").c_str(), at("docs/a.txt").c_str()));
       },
       [&]() -> json {
         return {{"edits", {{{"e", "edit"}, {"k", key("/docs/a.txt")}, {"from", ref("/docs")}, {"copy", copy("/docs/a.txt")}}}},
                 {"moves", null}};
       },
       [&] { return table(null, {"/docs/a.txt"}, {{"/docs/a.txt", "file", backing("/docs/a.txt")}}, null); }},
      {"modes and times; a new file's mode but not its time",
       [&] {
         ok(::chmod(at("top.txt").c_str(), 0600));
         setTime(at("top.txt"), 1000000000.5);
         ok(::mkdir(at("n2").c_str(), 0700));
         setTime(at("n2"), 2000000000);
         // Made with mode 0600 to show that a new file's mode travels inside its create entry,
         // while a new directory gets a separate attrs entry after its frame.
         int fd = ::open(at("n3.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ok(fd < 0 ? -1 : ::close(fd));
         setTime(at("n3.txt"), 3);
       },
       [&]() -> json {
         return {{"edits",
                  {{{"e", "frame"}, {"t", "t1"}, {"in", ref("/")}, {"name", "n2"}},
                   {{"e", "attrs"}, {"t", "t1"}, {"mode", 0700}, {"mtime", 2000000000.0}},
                   {{"e", "create"}, {"in", ref("/")}, {"name", "n3.txt"}, {"copy", copy("/n3.txt")}, {"mode", 0600}},
                   {{"e", "attrs"}, {"k", key("/top.txt")}, {"mode", 0600}, {"mtime", 1000000000.5}}}},
                 {"moves", null}};
       },
       [&] { return table(null, null, {{"/n2", "dir", ""}, {"/n3.txt", "file", backing("/n3.txt")}}, null); }},
      {"extended attributes, and some set and removed again",
       [&] {
         ok(::setxattr(at("top.txt").c_str(), "user.tag", "v", 1, 0));
         // Set and then removed, so docs/b.txt is back where it began and must not appear. The
         // attribute left on top.txt shows in edits alone; table has no section for attributes.
         ok(::setxattr(at("docs/b.txt").c_str(), "user.x", "1", 1, 0));
         ok(::removexattr(at("docs/b.txt").c_str(), "user.x"));
       },
       [&]() -> json {
         return {{"edits", {{{"e", "xattrs"}, {"k", key("/top.txt")}, {"set", {{"user.tag", "v"}}}}}}, {"moves", null}};
       },
       [&] { return table(null, null, null, null); }},
      {"new directories numbered depth first, by name",
       [&] {
         // Made in the order nb, na, na/inner, but numbered na, na/inner, nb, so the numbers come
         // from walking the tree and not from when things were made.
         ok(::mkdir(at("nb").c_str(), 0755));
         ok(::mkdir(at("na").c_str(), 0755));
         ok(::mkdir(at("na/inner").c_str(), 0755));
       },
       [&]() -> json {
         return {{"edits",
                  {{{"e", "frame"}, {"t", "t1"}, {"in", ref("/")}, {"name", "na"}},
                   {{"e", "frame"}, {"t", "t2"}, {"in", "t:t1"}, {"name", "inner"}},
                   {{"e", "frame"}, {"t", "t3"}, {"in", ref("/")}, {"name", "nb"}}}},
                 {"moves", null}};
       },
       [&] { return table(null, null, {{"/na", "dir", ""}, {"/na/inner", "dir", ""}, {"/nb", "dir", ""}}, null); }},
      {"a base file moved into a new directory",
       [&] {
         ok(::mkdir(at("nd").c_str(), 0755));
         ok(::rename(at("top.txt").c_str(), at("nd/top.txt").c_str()));
       },
       [&]() -> json {
         return {{"edits", {{{"e", "frame"}, {"t", "t1"}, {"in", ref("/")}, {"name", "nd"}}}},
                 {"moves", {{key("/top.txt"), ref("/"), "t:t1", "top.txt", false}}}};
       },
       [&] { return table(json::array({json::array({"/top.txt", "/nd/top.txt"})}), null, {{"/nd", "dir", ""}}, null); }},
      {"a base directory replaced by a new one",
       [&] {
         // The directory must be empty before rmdir accepts it. The removal of old covers its
         // contents, so old/x.txt gets no entry of its own in either report.
         ok(::unlink(at("old/x.txt").c_str()));
         ok(::rmdir(at("old").c_str()));
         ok(::mkdir(at("old").c_str(), 0755));
       },
       [&]() -> json {
         return {{"edits",
                  {{{"e", "frame"}, {"t", "t1"}, {"in", ref("/")}, {"name", "old"}},
                   {{"e", "remove"}, {"k", key("/old")}, {"from", ref("/")}}}},
                 {"moves", null}};
       },
       [&] { return table(null, {"/old"}, {{"/old", "dir", ""}}, null); }},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(ask(t, {{"q", "reset"}}), json::object());
    // Proves the reset left nothing behind from the previous scenario. Asking for edits also makes
    // the fresh root learn its key again, which later references to the root need.
    EXPECT_EQ(ask(t, {{"q", "edits"}}), json({{"edits", null}, {"moves", null}}));
    EXPECT_EQ(ask(t, {{"q", "table"}}), table(null, null, null, null));
    s.act();
    // Stops the test if a step inside act failed, since the reports would then describe something
    // other than the scenario.
    if (HasFatalFailure()) return;
    json e = ask(t, {{"q", "edits"}});
    EXPECT_EQ(e, s.edits()) << e.dump();
    // Temporary names stay with their directories: a second answer is the same.
    EXPECT_EQ(ask(t, {{"q", "edits"}}), e);
    json tb = ask(t, {{"q", "table"}});
    EXPECT_EQ(tb, s.table()) << tb.dump();
  }
}

TEST_F(Answers, TemporaryNamesStayWithTheirDirectories) {
  // Reduces an edits answer to "name=temporary name" for each new directory, in the order
  // reported. Asking is itself part of the test, since the answer is what hands out the names.
  auto frames = [&] {
    std::vector<std::string> out;
    for (const json& r : list(ask(t, {{"q", "edits"}}), "edits"))
      if (str(r, "e") == "frame") out.push_back(str(r, "name") + "=" + str(r, "t"));
    return out;
  };
  ASSERT_EQ(::mkdir(at("nb").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("nc").c_str(), 0755), 0);
  EXPECT_EQ(frames(), (std::vector<std::string>{"nb=t1", "nc=t2"}));
  // A directory named before keeps its name; a new one gets one no other holds.
  ASSERT_EQ(::rmdir(at("nb").c_str()), 0);
  ASSERT_EQ(::mkdir(at("na").c_str(), 0755), 0);
  // Here t1 has been given up with nb, but na gets t3 and not t1: while nc still holds a name,
  // numbering carries on upwards.
  EXPECT_EQ(frames(), (std::vector<std::string>{"na=t3", "nc=t2"}));
  // With no name held any more, numbering starts over.
  ASSERT_EQ(::rmdir(at("na").c_str()), 0);
  ASSERT_EQ(::rmdir(at("nc").c_str()), 0);
  // No question is asked between the removals and this mkdir, so the next answer has to notice by
  // itself that all the earlier names are gone.
  ASSERT_EQ(::mkdir(at("nd").c_str(), 0755), 0);
  EXPECT_EQ(frames(), (std::vector<std::string>{"nd=t1"}));
}

TEST_F(Answers, DiffSummarisesTheChangesForAPerson) {
  ASSERT_EQ(::mkdir(at("n1").c_str(), 0755), 0);
  writeFile(at("n1/f"), "x");
  ASSERT_EQ(::unlink(at("rm.txt").c_str()), 0);
  ASSERT_EQ(::rename(at("docs/b.txt").c_str(), at("old/b2.txt").c_str()), 0);
  std::ofstream(at("docs/a.txt"), std::ios::app) << "more";
  // The mode is changed under the new name after the move, and the summary must show it at that
  // path, not at the base path.
  ASSERT_EQ(::chmod(at("old/b2.txt").c_str(), 0600), 0);
  ASSERT_EQ(::setxattr(at("top.txt").c_str(), "user.tag", "v", 1, 0), 0);
  // The whole text is compared, with its column spacing. A new directory is told from a new file
  // by the slash at its end.
  EXPECT_EQ(hostCmd(t, "diff", {}),
            "added    /n1/\n"
            "added    /n1/f\n"
            "removed  /rm.txt\n"
            "moved    /docs/b.txt -> /old/b2.txt\n"
            "edited   /docs/a.txt\n"
            "mode     /old/b2.txt 0600\n"
            "xattrs   /top.txt user.tag\n");
  // With the overlay thrown away there must still be a line of output, not an empty answer.
  ask(t, {{"q", "reset"}});
  EXPECT_EQ(hostCmd(t, "diff", {}), "no changes\n");
}

TEST_F(Answers, ResolveAndReset) {
  ASSERT_EQ(ask(t, {{"q", "reset"}}), json::object());
  // A fresh root does not know its key until an answer needs it.
  EXPECT_EQ(ask(t, {{"q", "resolve"}, {"paths", {"/"}}}), json({{"r", {{{"kind", "dir"}, {"base", "/"}, {"key", ""}}}}}));
  ask(t, {{"q", "edits"}});

  // Edited before it is moved, so this entry has a base path, a key and a local file all at once,
  // and the answer below must show all three.
  std::ofstream(at("docs/a.txt"), std::ios::app) << "more";
  ASSERT_EQ(::rename(at("docs/a.txt").c_str(), at("old/moved.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(at("nd").c_str(), 0755), 0);
  writeFile(at("nd/f"), "new");
  ASSERT_EQ(::unlink(at("rm.txt").c_str()), 0);
  // Fetched now because the local paths are needed for the expected answer and, after the reset,
  // to check that the file itself is still there.
  std::string moved = backing("/old/moved.txt"), made = backing("/nd/f");
  EXPECT_FALSE(moved.empty());
  json r = ask(t, {{"q", "resolve"}, {"paths", {"/", "/docs/b.txt", "/old/moved.txt", "/nd/f", "/nd", "/rm.txt",
                                                  "/rm.txt/below", "/docs/none", 5}}});
  // One result for each path, in order, with failures in place so that positions still match. A
  // moved entry keeps the base path and key it came from. A new file has a backing and no base, a
  // new directory has neither, and a path below a removed file fails like one that never existed.
  json want = {{"r",
                {{{"kind", "dir"}, {"base", "/"}, {"key", key("/")}},
                 {{"kind", "file"}, {"base", "/docs/b.txt"}, {"key", key("/docs/b.txt")}},
                 {{"kind", "file"}, {"base", "/docs/a.txt"}, {"key", key("/docs/a.txt")}, {"backing", moved}},
                 {{"kind", "file"}, {"backing", made}},
                 {{"kind", "dir"}},
                 {{"err", "ENOENT"}},
                 {{"err", "ENOENT"}},
                 {{"err", "ENOENT"}},
                 {{"kind", "dir"}, {"base", "/"}, {"key", key("/")}}}}};   // a non-text path reads as ""
  EXPECT_EQ(r, want) << r.dump();

  // The mount shows the change, then the base again once the overlay is thrown away.
  struct stat st{};
  // Makes the kernel learn the moved name, so that the check after the reset also covers what the
  // kernel remembers.
  ASSERT_EQ(::stat(at("old/moved.txt").c_str(), &st), 0);
  ASSERT_EQ(ask(t, {{"q", "reset"}}), json::object());
  EXPECT_EQ(ask(t, {{"q", "table"}}), table(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ask(t, {{"q", "resolve"}, {"paths", {"/rm.txt"}}})["r"][0].value("key", ""), key("/rm.txt"));
  // Polled, because the mount may take a moment to stop showing the old state. All four conditions
  // must hold in the same try: the moved name gone, both base files back, and the new directory
  // gone.
  EXPECT_TRUE(test::eventually([&] {
    return ::stat(at("old/moved.txt").c_str(), &st) != 0 && errno == ENOENT && readFile(at("docs/a.txt")) == "a.txt" &&
           readFile(at("rm.txt")) == "rm.txt" && !std::filesystem::exists(at("nd"));
  }));
  // Contents made before the reset stay in the scratch share.
  EXPECT_EQ(readFile(made), "new");
}

TEST_F(Answers, OperationsAndBatchesChangeTheMountedTree) {
  // Looked up first, so the kernel has names to forget.
  struct stat st{};
  ASSERT_EQ(::stat(at("docs/b.txt").c_str(), &st), 0);
  ASSERT_EQ(::stat(at("rm.txt").c_str(), &st), 0);
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "stat"}, {"p", "/docs/b.txt"}}}}),
            json({{"kind", "file"}, {"size", 5}, {"mtime", 1.5}, {"mode", 0644}}));
  // An empty directory listing is an empty array, whereas the empty list of attribute names
  // further down is null. Callers see both forms.
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "list"}, {"p", "/docs/empty"}}}}), json({{"entries", json::array()}}));
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "list"}, {"p", "/old"}}}}),
            json({{"entries", {{{"n", "x.txt"}, {"kind", "file"}}}}}));
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "listxattr"}, {"p", "/top.txt"}}}}), json({{"names", nullptr}}));
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "stat"}, {"p", "/none"}}}}), json({{"err", "ENOENT"}}));

  // The second operation fails and the ones after it still run. The mode 448.9 loses its fraction
  // and becomes 448, which is 0700 as checked below.
  json r = ask(t, {{"q", "batch"},
                   {"ops",
                    {{{"op", "mkdir"}, {"p", "/made"}, {"mode", 448.9}},
                     {{"op", "unlink"}, {"p", "/no/such"}},
                     {{"op", "rename"}, {"from", "/docs/b.txt"}, {"to", "/made/b.txt"}},
                     {{"op", "unlink"}, {"p", "/rm.txt"}},
                     {{"op", "setxattr"}, {"p", "/top.txt"}, {"name", "user.a"}, {"value", "1"}},
                     {{"op", "stat"}, {"p", "/top.txt"}}}}});
  // Failures are pairs of position and error, counted from 0, so the failed unlink is number 1.
  // The result of the stat at the end is not reported.
  EXPECT_EQ(r, json({{"failed", {{1, "ENOENT"}}}}));
  // What the kernel knew is dropped at once, before the answer.
  EXPECT_NE(::stat(at("docs/b.txt").c_str(), &st), 0);
  EXPECT_NE(::stat(at("rm.txt").c_str(), &st), 0);
  ASSERT_EQ(::stat(at("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(at("made/b.txt")), "b.txt");
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "getxattr"}, {"p", "/top.txt"}, {"name", "user.a"}}}}),
            json({{"value", "1"}}));
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "listxattr"}, {"p", "/top.txt"}}}}), json({{"names", {"user.a"}}}));
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "removexattr"}, {"p", "/top.txt"}, {"name", "user.a"}}}}),
            json::object());
  // The renamed b.txt is still inside, so the directory must refuse to go, as it would through the
  // file system.
  EXPECT_EQ(ask(t, {{"q", "op"}, {"req", {{"op", "rmdir"}, {"p", "/made"}}}}), json({{"err", "ENOTEMPTY"}}));

  // Questions are counted and timed; the file system's own counters are there too.
  json s = ask(t, {{"q", "stats"}, {"reset", true}});
  std::error_code ec;
  // Nine op questions were asked above, five before the batch and four after it. Operations inside
  // a batch are not counted here, which is why stat stands at 2 and not 3.
  EXPECT_EQ(counter(s["stats"], "q.op"), 9);
  EXPECT_EQ(counter(s["stats"], "q.op.stat"), 2);
  EXPECT_EQ(counter(s["stats"], "q.batch"), 1);
  EXPECT_TRUE(s["stats"].contains("ms.q.batch"));
  EXPECT_TRUE(s["stats"].contains("ms.answer.batch"));
  EXPECT_GE(counter(s["stats"], "k.Lookup"), 1);
  // The earlier question asked for a reset, so counts start again: one stats question and no op.
  s = ask(t, {{"q", "stats"}});
  EXPECT_EQ(counter(s["stats"], "q.stats"), 1);
  EXPECT_EQ(counter(s["stats"], "q.op"), 0);
  // A profile of the helper, written into the scratch share when its time is up.
  std::string prof = t.scratch + "/helper.prof";
  EXPECT_EQ(ask(t, {{"q", "profile"}, {"s", 0.2}}), json({{"path", prof}}));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::file_size(prof, ec) > 0; }));
}

TEST_F(Answers, WalkReportsLevelByLevel) {
  ASSERT_EQ(::mkdir(at("w/new").c_str(), 0755), 0);
  writeFile(at("w/new/n"), "n");
  const json null;
  struct row {
    json q;
    // What the rows show together: .hidden and the Icon with a carriage return are left out, and
    // the starting directory is not listed itself. A package is listed among the files and never
    // entered. With units set, a fixed directory goes under kept and is not entered; without it,
    // the walk treats it as an ordinary directory. Frames alone give just the directories.
    json want;
  };
  // Each level in listing order: base entries first, then those made in the overlay.
  const row rows[] = {
      {{{"p", "/w"}, {"files", true}, {"frames", true}, {"units", true}},
       {{"paths", {"/w/Icon", "/w/d", "/w/f1", "/w/pkg.app", "/w/new", "/w/d/ff", "/w/new/n"}}, {"kept", {"/w/units"}}}},
      {{{"p", "/w"}, {"files", true}, {"frames", true}},
       {{"paths", {"/w/Icon", "/w/d", "/w/f1", "/w/pkg.app", "/w/units", "/w/new", "/w/d/ff", "/w/units/u", "/w/new/n"}},
        {"kept", null}}},
      {{{"p", "/w"}, {"frames", true}, {"units", true}}, {{"paths", {"/w/d", "/w/new"}}, {"kept", {"/w/units"}}}},
      {{{"p", "/w"}}, {{"paths", null}, {"kept", null}}},
      {{{"p", "/w/f1"}, {"files", true}}, {{"err", "ENOTDIR"}}},
      {{{"p", "/nowhere"}, {"files", true}}, {{"err", "ENOENT"}}},
  };
  for (const row& w : rows) {
    json q = w.q;
    // Added here so the rows need to show just the fields that differ.
    q["q"] = "walk";
    SCOPED_TRACE(q.dump());
    EXPECT_EQ(ask(t, q), w.want);
  }
}

TEST_F(Answers, InvalPushesDropWhatHelperAndKernelCached) {
  struct stat st{};
  // These three fill the caches with attributes, contents and a listing. Without them the later
  // checks could pass simply because nothing had been remembered.
  ASSERT_EQ(::stat(at("top.txt").c_str(), &st), 0);
  ASSERT_EQ(readFile(at("old/x.txt")), "x.txt");
  ASSERT_EQ(namesIn(at("docs")), (std::set<std::string>{"a.txt", "b.txt", "empty"}));
  // Changed behind the helper's back; without a push the mount would show the old state for minutes.
  ASSERT_EQ(::chmod(b("top.txt").c_str(), 0600), 0);
  writeFile(b("old/x.txt"), "longer");
  writeFile(b("docs/c.txt"), "c");
  ::unlink(b("docs/a.txt").c_str());
  // The word paths is used for entries whose attributes or contents changed, and entries, on the
  // next line, for names that appeared or went away.
  hostCmd(t, "inval", {"paths", "/top.txt", "/old/x.txt"});
  // The empty path and the root are sent along as odd input; the real names in the same push must
  // still take effect.
  hostCmd(t, "inval", {"entries", "/docs/c.txt", "/docs/a.txt", "", "/"});
  EXPECT_TRUE(test::eventually([&] {
    return ::stat(at("top.txt").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600 &&
           readFile(at("old/x.txt")) == "longer" && namesIn(at("docs")) == std::set<std::string>{"b.txt", "c.txt", "empty"};
  }, 5));
  // A reset forgets everything about the base, also the listing the kernel keeps for a
  // directory that something holds open past the reset.
  int held = ::open(at("docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Listing through the descriptor's /proc path reaches the very directory being held, so its
  // cached listing is the one put to the test, even if the name docs is looked up anew.
  const std::string heldPath = "/proc/self/fd/" + std::to_string(held);
  // Makes the kernel keep this listing before the base changes again.
  ASSERT_EQ(namesIn(heldPath), (std::set<std::string>{"b.txt", "c.txt", "empty"}));
  ::rename(b("w").c_str(), b("w2").c_str());
  writeFile(b("docs/d.txt"), "d");
  hostCmd(t, "inval", {"reset"});
  EXPECT_TRUE(test::eventually([&] {
    std::set<std::string> top = namesIn(t.mnt);
    return top.contains("w2") && !top.contains("w");
  }, 5));
  EXPECT_TRUE(test::eventually([&] { return namesIn(heldPath).contains("d.txt"); }, 5));
  ::close(held);
}

// Opens keep the kernel's cached pages while nothing changed the file behind its back; a reset
// is such a change even when size and time stay the same.
TEST_F(Answers, OpensAfterAResetReadTheBaseAgain) {
  std::string p = at("docs/b.txt");
  ASSERT_EQ(readFile(p), "b.txt");
  ASSERT_EQ(readFile(p), "b.txt");
  {
    // Opened for reading and writing so the file is not cut short. Five bytes replace five, which
    // leaves the size as it was.
    std::fstream f(p, std::ios::in | std::ios::out);
    f << "B.TXT";
  }
  // Puts the time back to that of the base file. Size and time now match the base exactly, so
  // neither can reveal that the contents differ.
  setTime(p, 1.5);
  ASSERT_EQ(readFile(p), "B.TXT");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);   // keeps the kernel's node, and its pages
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(t, {{"q", "reset"}}), json::object());
  // Read once, without polling: the reset has been answered, so an open must already give the base
  // contents despite the pages kept alive by fd.
  EXPECT_EQ(readFile(p), "b.txt");
  ::close(fd);
}

// Vorn names base paths. An entry moved in the overlay is refreshed where the mount shows it,
// and whatever the overlay put at its old name is left alone: the kernel asks nothing about it.
TEST_F(Answers, InvalidationsReachWhereTheMountShowsTheBaseEntry) {
  // One case: moves made on the mount, something unrelated put at the old name, then a change in
  // the base reported under its base path.
  struct kase {
    const char* name;
    std::vector<std::string> moves;   // from, to, ... on the mount
    const char* madeDir;              // made on the mount at an old name ("" for none)
    const char* madeFile;
    const char* baseFile;             // written behind the helper's back
    std::vector<std::string> inval;   // vorn-host inval arguments
    const char* shown;                // where the mount shows the change
    bool listed;                      // a new name in shown's directory, else new contents
  };
  // In the second case old becomes o2 and a new old is made, so a base file old/new.txt must show
  // up as o2/new.txt. In the third, .b.txt.txt belongs to b.txt, and once that file is old/b2.txt
  // it must show as old/.b2.txt.txt.
  const kase cases[] = {
      {"a moved file's contents", {"old/x.txt", "docs/moved.txt"}, "", "old/x.txt", "old/x.txt",
       {"paths", "/old/x.txt"}, "docs/moved.txt", false},
      {"an entry in a moved directory", {"old", "o2"}, "old", "old/x.txt", "old/new.txt",
       {"entries", "/old/new.txt"}, "o2/new.txt", true},
      {"a sidecar of a moved file", {"docs/b.txt", "old/b2.txt"}, "", "docs/b.txt", "docs/.b.txt.txt",
       {"entries", "/docs/.b.txt.txt"}, "old/.b2.txt.txt", true},
  };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ask(t, {{"q", "reset"}}), json::object());
    // The list is read in pairs of from and to.
    for (size_t i = 0; i + 1 < c.moves.size(); i += 2)
      ASSERT_EQ(::rename(at(c.moves[i]).c_str(), at(c.moves[i + 1]).c_str()), 0) << c.moves[i];
    if (*c.madeDir) {
      ASSERT_EQ(::mkdir(at(c.madeDir).c_str(), 0755), 0);
    }
    writeFile(at(c.madeFile), "unrelated");
    // The kernel learns both, and what the moved one shows.
    std::string dir = std::filesystem::path(c.shown).parent_path(), name = std::filesystem::path(c.shown).filename();
    // Looks at the unrelated file, and its directory if there is one. The size 9 is the length of
    // "unrelated", so this fails if the base file shows through at the old name.
    auto unrelatedSeen = [&] {
      struct stat st{};
      bool ok = ::stat(at(c.madeFile).c_str(), &st) == 0 && st.st_size == 9;
      return ok && (!*c.madeDir || ::stat(at(c.madeDir).c_str(), &st) == 0);
    };
    ASSERT_TRUE(unrelatedSeen());
    // Confirms the state before the change and has the kernel remember it: either the name is
    // absent from the listing or the contents equal the base file's.
    if (c.listed) {
      ASSERT_FALSE(namesIn(at(dir)).contains(name));
    } else {
      ASSERT_EQ(readFile(at(c.shown)), readFile(b(c.baseFile)));
    }

    // Remembered so the base can be put back at the end of the case; the cases share one base
    // directory.
    bool had = std::filesystem::exists(b(c.baseFile));
    std::string old = had ? readFile(b(c.baseFile)) : "";
    writeFile(b(c.baseFile), "changed in the base");
    hostCmd(t, "inval", c.inval);
    EXPECT_TRUE(test::eventually([&] {
      // A new name is looked for in the listing. New contents must agree in both size and bytes,
      // 19 being the length of the text written to the base.
      if (c.listed) return namesIn(at(dir)).contains(name);
      struct stat s{};
      return ::stat(at(c.shown).c_str(), &s) == 0 && s.st_size == 19 && readFile(at(c.shown)) == "changed in the base";
    }, 5)) << c.shown;
    // Clears the counters once the polling is over, because the polling itself sends requests to
    // the helper and would spoil the count.
    ask(t, {{"q", "stats"}, {"reset", true}});
    EXPECT_TRUE(unrelatedSeen());
    json s = ask(t, {{"q", "stats"}});
    // The look at the unrelated entries must have been answered from the kernel's cache. A single
    // lookup or attribute request here means the push also dropped what sits at the old name.
    EXPECT_EQ(s["stats"].value("k.Getattr", 0) + s["stats"].value("k.Lookup", 0), 0) << s.dump();
    if (had) {
      writeFile(b(c.baseFile), old);
    } else {
      ::unlink(b(c.baseFile).c_str());
    }
  }
}

TEST(Watch, ChangesInTheBaseReachTheMountAtOnce) {
  if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
  mountedTree t;
  // Must be set before start, which launches the host. The test sends no pushes of its own, so any
  // refresh has to come from the host watching the base.
  t.hostFlags = {"-watch=true"};
  ::mkdir((t.base + "/docs").c_str(), 0755);
  writeFile(t.base + "/docs/a.txt", "a");
  ASSERT_TRUE(t.start());
  // Reading and listing first puts the old state in the caches that the changes below must get
  // past.
  ASSERT_EQ(readFile(t.at("docs/a.txt")), "a");
  ASSERT_EQ(namesIn(t.at("docs")), std::set<std::string>{"a.txt"});
  writeFile(t.base + "/docs/a.txt", "new contents");
  writeFile(t.base + "/docs/b.txt", "b");
  EXPECT_TRUE(test::eventually([&] {
    // Size, contents and the new name must all be right in the same try; 12 is the length of "new
    // contents".
    struct stat st{};
    return ::stat(t.at("docs/a.txt").c_str(), &st) == 0 && st.st_size == 12 &&
           readFile(t.at("docs/a.txt")) == "new contents" && namesIn(t.at("docs")).contains("b.txt");
  }, 5));
  ::unlink((t.base + "/docs/a.txt").c_str());
  EXPECT_TRUE(test::eventually([&] { return namesIn(t.at("docs")) == std::set<std::string>{"b.txt"}; }, 5));
  // This test does not use the fixture, so no TearDown stops the mount for it.
  t.stop();
}

// Writers on the mount while questions and invalidation storms arrive: nothing deadlocks, and
// (in the sanitizer builds) nothing races.
TEST_F(Answers, QuestionsAndInvalidationsAlongsideWriters) {
  constexpr int writers = 4, rounds = 150;
  std::atomic<int> finished{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; w++) {
    // The writer's number is captured by value, since w changes and goes away as the loop runs on.
    // Everything else is shared by reference and lives until the threads are joined.
    ts.emplace_back([&, w] {
      std::string dir = at("s" + std::to_string(w));
      ::mkdir(dir.c_str(), 0755);
      for (int i = 0; i < rounds; i++) {
        std::string f = dir + "/f" + std::to_string(i);
        writeFile(f, "data" + std::to_string(i));
        // All writers append to the same base file, so they contend for one entry as well as
        // working in directories of their own.
        std::ofstream(at("docs/a.txt"), std::ios::app) << w;
        ::rename(f.c_str(), (f + ".r").c_str());
        // Removes every third file, 50 of each writer's 150, so the questions meet creation,
        // renaming and removal at the same time.
        if (i % 3 == 0) ::unlink((f + ".r").c_str());
        struct stat st{};
        ::stat(at("w/d/ff").c_str(), &st);
      }
      finished++;
    });
  }
  std::vector<std::string> storm = {"entries"};
  // Spreads 3000 names over the writers' directories. Writers stop at f149, so most of these name
  // nothing, and none of them exists in the base.
  for (int i = 0; i < 3000; i++) storm.push_back("/s" + std::to_string(i % writers) + "/f" + std::to_string(i));
  std::vector<std::string> paths = {"paths", "/docs/a.txt", "/w/d/ff", "/s0", "/s1"};
  // Keeps questions and pushes coming for as long as a writer is at work, and starts no new round
  // once all four have finished.
  while (finished.load() < writers) {
    ask(t, {{"q", "edits"}});
    ask(t, {{"q", "walk"}, {"p", "/"}, {"files", true}, {"frames", true}});
    hostCmd(t, "inval", storm);
    hostCmd(t, "inval", paths);
    ask(t, {{"q", "table"}});
  }
  // Joined before the last questions, so those see a tree that nobody is changing.
  for (auto& th : ts) th.join();
  hostCmd(t, "inval", {"reset"});
  json e = ask(t, {{"q", "edits"}});
  EXPECT_TRUE(e.contains("edits"));
  // The contents left by the race are not checked; what counts is that the helper still answers
  // and has not died.
  EXPECT_TRUE(t.helper.running());
}

}  // namespace
}  // namespace vorn
