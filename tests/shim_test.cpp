// The rm and mv shims: the client's parsing and messages against a scripted overlay socket, the
// server's answers in-process against vorn-host, and both together on a real mount at /vorn.
// The system tools are replaced (in this namespace only) by wrappers that note each run, so a
// test can tell the shim's own work from the system tool's.
#include "shim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay.h"
#include "rpc.h"
#include "stats.h"
#include "testutil.h"
#include "testutil_host.h"
#include "testutil_nodes.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::json;

const std::string realTools = "/run/real";        // the system's rm and mv
const std::string fallbackLog = "/run/fallbacks";   // one line per run of a system tool

// Puts wrappers over /usr/bin/rm and /usr/bin/mv that note the run and start the real tool
// under its own name.
class toolWrappers : public testing::Environment {
 public:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "no private mount namespace";
    fs::create_directories(realTools);
    for (std::string t : {"rm", "mv"}) {
      std::string real = realTools + "/" + t, wrap = realTools + "/wrap-" + t;
      fs::copy_file("/usr/bin/" + t, real, fs::copy_options::overwrite_existing);
      test::writeFile(wrap, "#!/bin/bash\necho " + t + " >> " + fallbackLog + "\nexec -a " + t + " " + real +
                                " \"$@\"\n");
      ::chmod(wrap.c_str(), 0755);
      if (::mount(wrap.c_str(), ("/usr/bin/" + t).c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "can't put a wrapper over /usr/bin/" << t;
    }
  }
};

[[maybe_unused]] auto* nsEnv = testing::AddGlobalTestEnvironment(new test::privateNamespace);
[[maybe_unused]] auto* toolEnv = testing::AddGlobalTestEnvironment(new toolWrappers);

struct result {
  int code = -1;
  std::string err;
};

result finish(test::proc p) {
  result r;
  r.code = p.wait(120);
  r.err = p.stderrText();
  return r;
}

// The shim, through the link the build makes.
result runShim(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env = {}) {
  std::vector<std::string> a = argv;
  a[0] = std::string(VORN_SHIMS_DIR) + "/" + argv[0];
  return finish(test::spawn(a, env, "", cwd));
}

// The system tool itself, under its own name.
result runReal(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> a = {"/bin/bash", "-c", "exec -a \"$0\" " + realTools + "/\"$0\" \"$@\""};
  a.insert(a.end(), argv.begin(), argv.end());
  return finish(test::spawn(a, {}, "", cwd));
}

size_t fallbacks() {
  std::string log = test::readFile(fallbackLog);
  return std::count(log.begin(), log.end(), '\n');
}

// What is mounted at /vorn on top: "tmpfs" when the helper is not, "fuse.vorn" when it is.
std::string vornType() {
  std::string type, mounts = test::readFile("/proc/self/mounts");
  for (std::string_view m = mounts; !m.empty();) {
    size_t nl = m.find('\n');
    std::string_view line = m.substr(0, nl);
    m.remove_prefix(nl == std::string_view::npos ? m.size() : nl + 1);
    size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if (c != std::string_view::npos && line.substr(a + 1, b - a - 1) == "/vorn") type = line.substr(b + 1, c - b - 1);
  }
  return type;
}

// Entries relative to root: a trailing "/" makes a directory, "name>target" a symbolic link.
void makeTree(const std::string& root, const std::vector<std::string>& entries) {
  fs::create_directories(root);
  for (const std::string& e : entries) {
    std::string p = root + "/" + e;
    if (size_t gt = e.find('>'); gt != std::string::npos) {
      fs::create_directories(fs::path(root + "/" + e.substr(0, gt)).parent_path());
      fs::create_symlink(e.substr(gt + 1), root + "/" + e.substr(0, gt));
    } else if (e.back() == '/') {
      fs::create_directories(p);
    } else {
      fs::create_directories(fs::path(p).parent_path());
      test::writeFile(p, e);
    }
  }
}

// Every entry below root, with its kind, sorted.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    DIR* d = ::opendir((root + rel).c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st{};
      std::string p = rel + "/" + n;
      if (::lstat((root + p).c_str(), &st) != 0) continue;
      out.push_back(p + (S_ISDIR(st.st_mode) ? "/" : S_ISLNK(st.st_mode) ? "@" : ""));
      if (S_ISDIR(st.st_mode)) walk(p);
    }
    ::closedir(d);
  };
  walk("");
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The client's pure parts. ----

TEST(ShimNames, QuotingPathsAndLastOperand) {
  struct {
    std::string text, want;
  } quotes[] = {
      {"a b", "'a b'"}, {"", "''"}, {"it's", "\"it's\""}, {"it's $x", "'it'\\''s $x'"},
      {"a\"b'", "'a\"b'\\'''"}, {"don't!", "'don'\\''t!'"},
  };
  for (auto& c : quotes) EXPECT_EQ(gnuQuote(c.text), c.want) << c.text;

  struct {
    std::string arg, cwd;
    bool ok;
    std::string want;
  } paths[] = {
      {"/vorn/a", "/", true, "/a"},
      {"a/b", "/vorn", true, "/a/b"},
      {"./a//b/./c", "/vorn/x", true, "/x/a/b/c"},
      {"../a", "/vorn/x", true, "/a"},
      {"../../vorn/a", "/vorn/x", true, "/a"},   // a leading ".." leaves the real working directory
      {"/../vorn/a", "", true, "/a"},
      {"/vorn/\xc3\xa9", "", true, "/\xc3\xa9"},
      {"/vorn/a/../b", "/", false, ""},          // back out of a name that may be a link
      {"/vorn", "/", false, ""},
      {"/vorn/", "/", false, ""},
      {"/vorn/a/", "/", false, ""},
      {"/vorn/a/.", "/", false, ""},
      {"/vorn/a/..", "/", false, ""},
      {".", "/vorn/a", false, ""},
      {"/vornx/a", "/", false, ""},
      {"/tmp/a", "/vorn", false, ""},
      {"a", "", false, ""},                      // no working directory
      {"", "/vorn", false, ""},
      {"/vorn/a\tb", "/", false, ""},
      {"/vorn/a\x7f", "/", false, ""},
      {"/vorn/\xff", "/", false, ""},            // would reach the helper as another name
  };
  for (auto& c : paths) {
    std::string got;
    EXPECT_EQ(vornPath(c.arg, c.cwd, got), c.ok) << c.arg << " in " << c.cwd;
    EXPECT_EQ(got, c.want) << c.arg << " in " << c.cwd;
  }

  struct {
    std::vector<std::string> args;
    std::string want;
  } lasts[] = {
      {{"a", "b"}, "b"}, {{"-t", "d", "a"}, "a"}, {{"a", "-f", "b", "--backup=t"}, "b"},
      {{"--", "-t", "x"}, "x"}, {{"-t"}, ""}, {{}, ""},
  };
  for (auto& c : lasts) EXPECT_EQ(ops2(c.args), c.want) << testing::PrintToString(c.args);
}

// ---- The client against a scripted overlay socket, on a plain /vorn. ----

class ShimClient : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP();
    ASSERT_EQ(vornType(), "tmpfs");   // the fixture empties /vorn
  }
  void TearDown() override { test::removeTree(outside); }

  // The tree each run starts from.
  void fixture() {
    for (auto& e : fs::directory_iterator("/vorn")) fs::remove_all(e.path());
    makeTree("/vorn", {"a", "x", "y", "f", "it's", "it's $x", "d/", "d/a", "l>d"});
    test::removeTree(outside);
  }
  const std::string outside = "/tmp/vorn-shim-outside";
};

TEST_F(ShimClient, ArgumentsRequestsAndMessages) {
  json reply;
  test::scriptedHost sock(overlaySocket, [&](const json&) { return reply; });
  auto rs = [](std::vector<std::string> codes) { return json{{"rs", codes}}; };
  auto rm = [](std::vector<std::string> ps, bool r) { return json{{"op", "rm"}, {"ps", ps}, {"r", r}}; };
  auto mv = [](std::vector<std::string> srcs, bool backup, std::string key, std::string to) {
    return json{{"op", "mv"}, {"srcs", srcs}, {"backup", backup}, {key, to}};
  };
  const std::string dirMessages =
      "mv: cannot move 's1' to a subdirectory of itself, 'd/s1'\n"
      "mv: cannot overwrite directory 'd/s2' with non-directory 's2'\n"
      "mv: cannot overwrite non-directory 'd/s3' with directory 's3'\n"
      "mv: cannot overwrite 'd/s4': Directory not empty\n"
      "mv: cannot move 's5' to 'd/s5': Operation not permitted\n"
      "mv: cannot move 's6' to 'd/s6': File exists\n"
      "mv: cannot move 's7' to 'd/s7': Device or resource busy\n"
      "mv: cannot stat 's8': No such file or directory\n"
      "mv: 's9' and 'd/s9' are the same file\n";
  struct {
    std::vector<std::string> argv;
    std::string cwd;
    json want;    // the request sent; null for none
    json reply;
    bool served;  // false: the system tool runs in the shim's place
    std::string err;
    int code;
  } cases[] = {
      {{"rm", "-rf", "/vorn/a/b"}, "/tmp", rm({"/a/b"}, true), rs({""}), true, "", 0},
      {{"rm", "--recursive", "--force", "/vorn/a/b"}, "/", rm({"/a/b"}, true), rs({""}), true, "", 0},
      {{"rm", "-R", "/vorn/x", "-f"}, "/", rm({"/x"}, true), rs({""}), true, "", 0},
      {{"rm", "--", "-r"}, "/vorn/d", rm({"/d/-r"}, false), rs({""}), true, "", 0},
      {{"rm", "-", "../x"}, "/vorn/d", rm({"/d/-", "/x"}, false), rs({"", ""}), true, "", 0},
      {{"rm", "/vorn/x", "/vorn/y"}, "/", rm({"/x", "/y"}, false), rs({"ENOENT", ""}), true,
       "rm: cannot remove '/vorn/x': No such file or directory\n", 1},
      {{"rm", "-f", "x", "d"}, "/vorn", rm({"/x", "/d"}, false), rs({"ENOENT", "EISDIR"}), true,
       "rm: cannot remove 'd': Is a directory\n", 1},
      {{"rm", "it's", "it's $x", "a"}, "/vorn", rm({"/it's", "/it's $x", "/a"}, false),
       rs({"EPERM", "EROFS", "ENOPE"}), true,
       "rm: cannot remove \"it's\": Operation not permitted\n"
       "rm: cannot remove 'it'\\''s $x': Read-only file system\n"
       "rm: cannot remove 'a': \n",
       1},
      {{"mv", "/vorn/a", "/vorn/nb"}, "/", mv({"/a"}, false, "dest", "/nb"), rs({""}), true, "", 0},
      {{"mv", "a", "x", "d"}, "/vorn", mv({"/a", "/x"}, false, "dir", "/d"), rs({"", "ENOENT"}), true,
       "mv: cannot stat 'x': No such file or directory\n", 1},
      {{"mv", "-t", "/vorn/d", "/vorn/a"}, "/", mv({"/a"}, false, "dir", "/d"), rs({"SAME"}), true,
       "mv: '/vorn/a' and '/vorn/d/a' are the same file\n", 1},
      {{"mv", "-f", "--force", "--target-directory=d", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"},
       "/vorn", mv({"/s1", "/s2", "/s3", "/s4", "/s5", "/s6", "/s7", "/s8", "/s9"}, false, "dir", "/d"),
       rs({"EINVAL", "EISDIR", "ENOTDIR", "TO:ENOTEMPTY", "TO:EPERM", "TO:EEXIST", "EBUSY", "ENOENT", "SAME"}),
       true, dirMessages, 1},
      {{"mv", "--backup=numbered", "/vorn/a", "/vorn/nb"}, "/", mv({"/a"}, true, "dest", "/nb"), rs({""}), true,
       "", 0},
      {{"mv", "--backup=t", "--", "-x", "d"}, "/vorn", mv({"/-x"}, true, "dir", "/d"), rs({""}), true, "", 0},
      {{"mv", "-t", "/vorn/x", "-t", "/vorn/d", "/vorn/a"}, "/", mv({"/a"}, false, "dir", "/d"), rs({""}), true,
       "", 0},

      // The helper declines, or its reply doesn't fit: the system tool runs.
      {{"rm", "/vorn/x"}, "/", rm({"/x"}, false), {{"fallback", true}}, false, "", 0},
      {{"rm", "/vorn/x"}, "/", rm({"/x"}, false), rs({"", ""}), false, "", 0},
      {{"mv", "/vorn/a", "/vorn/nb"}, "/", mv({"/a"}, false, "dest", "/nb"), {{"rs", "x"}}, false, "", 0},
      // Nothing to ask: an option, a path or a target the shim does not serve.
      {{"rm", "-i", "/vorn/x"}, "/", nullptr, {}, false, "", 0},
      {{"rm", "--verbose", "/vorn/x"}, "/", nullptr, {}, false, "", 0},
      {{"rm", "-rv", "/vorn/d"}, "/", nullptr, {}, false, "", 0},
      {{"rm", "/vorn/x", "/tmp/vorn-shim-outside/y"}, "/", nullptr, {}, false, "", 0},
      {{"rm", "/vorn"}, "/", nullptr, {}, false, "", 0},
      {{"rm", "-r", "/vorn/"}, "/", nullptr, {}, false, "", 0},
      {{"rm", "-r", "/vorn/d/.."}, "/", nullptr, {}, false, "", 0},
      {{"rm", "-r", "/vorn/d/."}, "/", nullptr, {}, false, "", 0},
      {{"rm", "/vorn/d/../x"}, "/", nullptr, {}, false, "", 0},
      {{"rm", "-f"}, "/vorn", nullptr, {}, false, "", 0},
      {{"mv", "/vorn/a", "/vorn/l"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "/vorn/a", "/vorn/x", "/vorn/f"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "-t", "/vorn/d/", "/vorn/a"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "/vorn/a", "/vorn/d/"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "-t", "/vorn/nodir", "/vorn/a"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "-b", "/vorn/a", "/vorn/nb"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "--backup", "/vorn/a", "/vorn/nb"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "/vorn/a", "/vorn/nb", "-t"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "/vorn/a"}, "/", nullptr, {}, false, "", 0},
      {{"mv", "/vorn/a", "/tmp/vorn-shim-outside"}, "/", nullptr, {}, false, "", 0},
  };
  for (auto& c : cases) {
    std::string label = testing::PrintToString(c.argv) + " in " + c.cwd;
    fixture();
    reply = c.reply;
    size_t asked = sock.requests().size(), before = fallbacks();
    result got = runShim(c.argv, c.cwd);
    sock.settle();
    auto reqs = sock.requests();
    if (c.want.is_null()) {
      EXPECT_EQ(reqs.size(), asked) << label;
    } else {
      ASSERT_EQ(reqs.size(), asked + 1) << label;
      EXPECT_EQ(reqs.back(), c.want) << label;
    }
    EXPECT_EQ(fallbacks() - before, c.served ? 0u : 1u) << label;
    if (c.served) {
      EXPECT_EQ(got.err, c.err) << label;
      EXPECT_EQ(got.code, c.code) << label;
      continue;
    }
    // The system tool ran with the same arguments: the same output, status and outcome.
    auto after = treeOf("/vorn");
    fixture();
    result want = runReal(c.argv, c.cwd);
    EXPECT_EQ(got.err, want.err) << label;
    EXPECT_EQ(got.code, want.code) << label;
    EXPECT_EQ(after, treeOf("/vorn")) << label;
  }
}

TEST_F(ShimClient, SystemToolWhenTurnedOffOrNobodyListens) {
  fixture();
  size_t before = fallbacks();
  result off;
  {
    test::scriptedHost sock(overlaySocket, [](const json&) { return json{{"rs", {""}}}; });
    off = runShim({"rm", "/vorn/x"}, "/", {"VORN_SHIM=0"});
    sock.settle();
    EXPECT_TRUE(sock.requests().empty());
  }
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_FALSE(fs::exists("/vorn/x"));
  result none = runShim({"rm", "/vorn/y", "/vorn/missing"}, "/");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "rm: cannot remove '/vorn/missing': No such file or directory\n");
  EXPECT_FALSE(fs::exists("/vorn/y"));
  EXPECT_EQ(fallbacks() - before, 2u);
}

// ---- The server in-process, against vorn-host. ----

// Base tree:
//   /tree: a/b/c/file, x          /e (empty)        /full: e/k       /d: a, b, b.~1~, b.~7~, c,
//   .~3~, x, x.~0~, x.~a~, x.~~, x.~                /s1/b, /s2/b     /sealed.txt (sealed)
//   /guarded: ok, sub/s (sealed)  /fixed (fixed): k                   /link -> tree
class ShimServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started = [] {
      std::string rules = test::tempDir("rules") + "/rules";
      test::writeFile(rules, "sealed /sealed.txt\nsealed /guarded/sub/s\nfixed /fixed\n");
      test::hostRun h = test::startHost(
          {{"tree/a/b/c/file", "1"}, {"tree/x", "2"}, {"e/", ""}, {"full/e/k", "3"}, {"d/a", "a"}, {"d/b", "b"},
           {"d/b.~1~", ""}, {"d/b.~7~", ""}, {"d/c", "c"}, {"d/.~3~", ""}, {"d/x", "x"}, {"d/x.~0~", ""},
           {"d/x.~a~", ""}, {"d/x.~~", ""}, {"d/x.~", ""}, {"s1/b", "1"}, {"s2/b", "2"}, {"sealed.txt", ""},
           {"guarded/ok", ""}, {"guarded/sub/s", ""}, {"fixed/k", ""}},
          {"-watch=false", "-rules", rules});
      fs::create_symlink("tree", h.base + "/link");
      hostLink = test::connectHelper(h);
      refresh();
      return true;
    }();
    (void)started;
  }
  void SetUp() override {
    {
      std::lock_guard lk(overlay.mu);
      overlay.tree = newRoot();
    }
    forgetListed();
    (void)takeStats(true);
  }

  static std::vector<std::string> names(const std::string& path) {
    dirEntries out;
    std::vector<std::string> r;
    if (list(path, out) != 0) return {"<err>"};
    for (auto& e : out) r.push_back(e.name);
    std::sort(r.begin(), r.end());
    return r;
  }
  static bool exists(const std::string& path) {
    struct stat st{};
    uint32_t type = 0;
    return attr(path, st, type) == 0;
  }
  // What a reset would drop now.
  static std::set<std::string> noted() {
    std::lock_guard lk(overlay.mu);
    std::vector<std::string> paths = changedPaths(overlay.tree);
    return {paths.begin(), paths.end()};
  }
  static int64_t counter(const std::string& name) {
    json s = takeStats(false);
    return s.contains(name) ? s[name].get<int64_t>() : 0;
  }
};

const json fallback = {{"fallback", true}};

TEST_F(ShimServer, DeclinesMalformedRequestsBeforeTouchingAnything) {
  json deep = json::array();
  for (int i = 0; i < 100; i++) deep = json::array({deep});
  json cases[] = {
      json::object(),
      {{"op", 1}, {"ps", {"/tree"}}},
      {{"op", "rmdir"}, {"ps", {"/tree"}}},
      {{"op", "rm"}, {"ps", {"/tree/x", "tree"}}},
      {{"op", "rm"}, {"ps", {"/tree/x", ""}}},
      {{"op", "rm"}, {"ps", {"/tree/x", 7}}},
      {{"op", "rm"}, {"ps", {"/tree/x", deep}}, {"r", true}},
      {{"op", "rm"}, {"ps", {"/tree/x", "/tree/../d"}}, {"r", true}},
      {{"op", "rm"}, {"ps", {"/tree/x", "/tree/./x"}}},
      {{"op", "rm"}, {"ps", {"/tree/x", std::string("/d/a\0/x", 7)}}},
      {{"op", "rm"}, {"ps", {"/tree/x", "/" + std::string(256, 'n')}}},
      {{"op", "mv"}, {"srcs", {"/tree/x"}}},
      {{"op", "mv"}, {"srcs", {"/tree/x"}}, {"dest", "/d/../y"}},
      {{"op", "mv"}, {"srcs", {"/tree/x"}}, {"dir", "e"}, {"dest", "/y"}},
      {{"op", "mv"}, {"srcs", {"/tree/x", ".."}}, {"dir", "/e"}},
      {{"op", "rm"}, {"ps", {"/link/x"}}},                      // below a link, which the tool follows
      {{"op", "mv"}, {"srcs", {"/tree/x"}}, {"dest", "/link/y"}},
      {{"op", "rm"}, {"ps", {"/tree", "/guarded"}}, {"r", true}},   // something sealed inside
      {{"op", "rm"}, {"ps", {"/tree", "/fixed"}}, {"r", true}},     // a fixed directory's contents
  };
  for (auto& c : cases) {
    EXPECT_EQ(answerShim(c), fallback) << c.dump();
    EXPECT_TRUE(exists("/tree/x")) << c.dump();
  }
  EXPECT_TRUE(noted().empty());
  EXPECT_EQ(counter("shim.rm") + counter("shim.mv"), 0);
}

TEST_F(ShimServer, RemovesWholeTreesAndReportsEachPath) {
  json r = answerShim({{"op", "rm"},
                       {"ps", {"/tree", "/e", "/nope", "/sealed.txt", "/d/a", "/fixed/k", "/guarded/ok"}},
                       {"r", false}});
  EXPECT_EQ(r, (json{{"rs", {"EISDIR", "EISDIR", "ENOENT", "EPERM", "", "EPERM", ""}}}));
  EXPECT_EQ(counter("shim.rm"), 7);

  r = answerShim({{"op", "rm"}, {"ps", {"/tree", "//e/", "/nope", "/guarded/sub/s"}}, {"r", true}});
  EXPECT_EQ(r, (json{{"rs", {"", "", "ENOENT", "EPERM"}}}));
  EXPECT_FALSE(exists("/tree/a/b/c/file"));
  EXPECT_EQ(names("/"), (std::vector<std::string>{"d", "fixed", "full", "guarded", "link", "s1", "s2", "sealed.txt"}));
  // The removed names, and the directories that lost them (their times moved).
  EXPECT_EQ(noted(), (std::set<std::string>{"/", "/d", "/d/a", "/guarded", "/guarded/ok", "/tree", "/e"}));

  EXPECT_EQ(answerShim({{"op", "rm"}, {"ps", {"/"}}, {"r", false}}), (json{{"rs", {"EISDIR"}}}));
  // Vorn reports the sealed entries below the root: the whole tree is declined.
  EXPECT_EQ(answerShim({{"op", "rm"}, {"ps", {"/"}}, {"r", true}}), fallback);
  EXPECT_EQ(counter("shim.rm"), 12);
}

TEST_F(ShimServer, SealedEntriesAreFoundWhereverTheirDirectoryMoved) {
  // Moved, the directory shows its entries under a path Vorn has never heard of.
  EXPECT_EQ(answerShim({{"op", "mv"}, {"srcs", {"/guarded"}}, {"dest", "/moved"}}), (json{{"rs", {""}}}));
  EXPECT_EQ(answerShim({{"op", "rm"}, {"ps", {"/moved"}}, {"r", true}}), fallback);
  ASSERT_TRUE(exists("/moved/sub/s"));
  // A sealed node moved in with its directory is caught without asking.
  ASSERT_EQ(setxattr("/moved/sub/s", "user.vorn.tag", "1"), 0);
  EXPECT_EQ(answerShim({{"op", "mv"}, {"srcs", {"/moved/sub"}}, {"dir", "/e"}}), (json{{"rs", {""}}}));
  EXPECT_EQ(answerShim({{"op", "rm"}, {"ps", {"/e"}}, {"r", true}}), fallback);
  EXPECT_TRUE(exists("/e/sub/s"));
}

TEST_F(ShimServer, MovesGiveTheToolsResults) {
  struct {
    std::vector<std::string> srcs;
    std::string key, to;
    std::vector<std::string> want;
  } cases[] = {
      {{"/nope"}, "dest", "/y", {"ENOENT"}},
      {{"/d/a"}, "dest", "/d/a", {"SAME"}},
      {{"/d/a"}, "dir", "/d", {"SAME"}},
      {{"/e"}, "dest", "/d/a", {"ENOTDIR"}},
      {{"/d/a"}, "dest", "/e", {"EISDIR"}},
      {{"/tree"}, "dir", "/tree/a/b", {"EINVAL"}},
      {{"/e"}, "dir", "/full", {"TO:ENOTEMPTY"}},
      {{"/sealed.txt"}, "dest", "/y", {"TO:EPERM"}},
      {{"/d/a", "/d/c", "/nope", "/tree"}, "dir", "/e", {"", "", "ENOENT", ""}},
      {{"/e/a"}, "dest", "/e/renamed", {""}},
  };
  for (auto& c : cases) {
    json r = answerShim({{"op", "mv"}, {"srcs", c.srcs}, {c.key, c.to}});
    EXPECT_EQ(r, (json{{"rs", c.want}})) << testing::PrintToString(c.srcs) << " " << c.to;
  }
  EXPECT_EQ(names("/e"), (std::vector<std::string>{"c", "renamed", "tree"}));
  EXPECT_TRUE(exists("/e/tree/a/b/c/file"));
  EXPECT_EQ(counter("shim.mv"), 13);
}

TEST_F(ShimServer, NumberedBackupsFollowTheHighestThere) {
  json r = answerShim({{"op", "mv"}, {"srcs", {"/s1/b", "/s2/b", "/d/c"}}, {"dir", "/d"}, {"backup", true}});
  EXPECT_EQ(r, (json{{"rs", {"", "", "SAME"}}}));
  // Names that only look like backups don't count, and don't disturb the count of others.
  r = answerShim({{"op", "mv"}, {"srcs", {"/d/a"}}, {"dest", "/d/x"}, {"backup", true}});
  EXPECT_EQ(r, (json{{"rs", {""}}}));
  EXPECT_EQ(names("/d"), (std::vector<std::string>{".~3~", "b", "b.~1~", "b.~7~", "b.~8~", "b.~9~", "c", "x",
                                                   "x.~", "x.~0~", "x.~1~", "x.~a~", "x.~~"}));
  ufd fd;
  ASSERT_EQ(open("/d/b.~8~", O_RDONLY, fd), 0);
  char buf[8] = {};
  EXPECT_EQ(::pread(fd.get(), buf, sizeof buf, 0), 1);
  EXPECT_EQ(std::string(buf), "b");
  ASSERT_EQ(open("/d/b", O_RDONLY, fd), 0);
  EXPECT_EQ(::pread(fd.get(), buf, sizeof buf, 0), 1);
  EXPECT_EQ(std::string(buf, 1), "2");
}

// ---- Both sides on a real mount at /vorn. ----

class ShimMount : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::privateNamespace::ok()) GTEST_SKIP() << "needs a private mount namespace";
    ASSERT_EQ(vornType(), "tmpfs");
    t.mnt = "/vorn";
  }
  void TearDown() override {
    t.stop();
    // A helper that never mounted leaves the unmount to take the tmpfs below: put one back.
    if (vornType() != "tmpfs") ::mount("tmpfs", "/vorn", "tmpfs", 0, "mode=0755");
  }
  // /vorn is mounted already (a tmpfs): wait for the helper's own mount on top, and for its
  // shim server (a socket file left by an earlier helper refuses connections).
  bool start(const std::string& rules = "") {
    return t.start(rules) && test::eventually([] {
             if (vornType() != "fuse.vorn") return false;
             ufd c(connectUnix(overlaySocket));
             return c.get() >= 0;
           });
  }
  test::mountedTree t;
};

TEST_F(ShimMount, RecursiveRemovalIsOneRequestAndGoneAtOnce) {
  std::vector<std::string> files;
  for (int i = 0; i < 3000; i++) files.push_back("big/f" + std::to_string(i));
  files.push_back("big/sub/deep/g");
  files.push_back("keep");
  makeTree(t.base, files);
  ASSERT_TRUE(start());
  // The kernel has the tree and its directory listed before it goes.
  ASSERT_EQ(treeOf("/vorn").size(), 3005u);
  size_t before = fallbacks();
  result r = runShim({"rm", "-rf", "big"}, "/vorn");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fallbacks(), before);
  EXPECT_EQ(treeOf("/vorn"), (std::vector<std::string>{"/keep"}));
  struct stat st{};
  EXPECT_NE(::lstat("/vorn/big/f7", &st), 0);
  EXPECT_NE(::lstat("/vorn/big", &st), 0);
}

// Each case runs the shim on the mount and the system tool on a plain copy of the same tree,
// from the same relative directory; output, status and the tree after must agree.
TEST_F(ShimMount, BehavesLikeTheSystemTools) {
  struct {
    std::string name;
    std::vector<std::string> tree;
    std::vector<std::string> argv;
    bool served;
    std::string err;   // when this version of the system tool words it differently
  } cases[] = {
      {"rmdir", {"d/x"}, {"rm", "d"}, true, ""},
      {"rmmissing", {"f"}, {"rm", "nope", "f"}, true, ""},
      {"rmforce", {"f"}, {"rm", "-f", "nope"}, true, ""},
      {"rmtree", {"d/x", "d/e/", "d/s/y", "f"}, {"rm", "-r", "d", "f"}, true, ""},
      {"rmlink", {"d/x", "l>d"}, {"rm", "-r", "l"}, true, ""},
      {"rename", {"f", "d/"}, {"mv", "f", "g"}, true, ""},
      {"renamedir", {"d/x", "d/e/y"}, {"mv", "d", "n"}, true, ""},
      {"intodir", {"f", "g", "d/"}, {"mv", "f", "g", "d"}, true, ""},
      {"target", {"f", "g", "d/"}, {"mv", "-t", "d", "f", "g"}, true, ""},
      {"backup", {"f", "b", "b.~1~", "b.~7~"}, {"mv", "--backup=numbered", "f", "b"}, true, ""},
      {"backupdir", {"f", "d/f", "d/f.~2~"}, {"mv", "--backup=t", "f", "d"}, true, ""},
      {"same", {"f"}, {"mv", "f", "f"}, true, ""},
      {"samedir", {"d/f"}, {"mv", "d/f", "d"}, true, ""},
      {"subtree", {"d/sub/x"}, {"mv", "d", "d/sub"}, true, ""},
      {"stat", {"d/"}, {"mv", "nope", "d"}, true, ""},
      {"dironfile", {"d/x", "e/d"}, {"mv", "d", "e"}, true, ""},
      {"nonempty", {"d/x", "e/d/y"}, {"mv", "d", "e"}, true, "mv: cannot overwrite 'e/d': Directory not empty\n"},
      {"fileondir", {"f", "e/f/"}, {"mv", "f", "e"}, true,
       "mv: cannot overwrite directory 'e/f' with non-directory 'f'\n"},
      {"verbose", {"f"}, {"rm", "-v", "f"}, false, ""},
      {"interactive", {"f"}, {"rm", "-i", "f"}, false, ""},
      {"mvverbose", {"f"}, {"mv", "-v", "f", "g"}, false, ""},
      {"mvbackup", {"f", "g"}, {"mv", "-b", "f", "g"}, false, ""},
      {"ontolink", {"f", "d/", "l>d"}, {"mv", "f", "l"}, false, ""},
      {"belowlink", {"d/x", "l>d"}, {"rm", "l/x"}, false, ""},
  };
  std::string ref = test::tempDir("shimref");
  for (auto& c : cases) {
    makeTree(t.base + "/" + c.name, c.tree);
    makeTree(ref + "/" + c.name, c.tree);
  }
  ASSERT_TRUE(start());
  for (auto& c : cases) {
    std::string label = c.name + ": " + testing::PrintToString(c.argv);
    size_t before = fallbacks();
    result got = runShim(c.argv, "/vorn/" + c.name);
    EXPECT_EQ(fallbacks() - before, c.served ? 0u : 1u) << label;
    result want = runReal(c.argv, ref + "/" + c.name);
    EXPECT_EQ(got.err, c.err.empty() ? want.err : c.err) << label;
    EXPECT_EQ(got.code, want.code) << label;
    EXPECT_EQ(treeOf("/vorn/" + c.name), treeOf(ref + "/" + c.name)) << label;
  }
  test::removeTree(ref);
}

TEST_F(ShimMount, ProtectedEntriesStay) {
  makeTree(t.base, {"p/s", "p/ok", "t/sub/s", "t/sub/o", "t/o"});
  ASSERT_TRUE(start("sealed /p/s\nsealed /t/sub/s\n"));
  size_t before = fallbacks();
  result r = runShim({"rm", "s", "ok"}, "/vorn/p");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "rm: cannot remove 's': Operation not permitted\n");
  // Something sealed inside: the system tool takes the tree apart through the mount instead,
  // and the sealed entry with the directories on its way stays.
  r = runShim({"rm", "-rf", "t"}, "/vorn");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("rm: cannot remove 't/sub/s': Operation not permitted"), std::string::npos) << r.err;
  EXPECT_EQ(fallbacks() - before, 1u);
  EXPECT_EQ(treeOf("/vorn"), (std::vector<std::string>{"/p/", "/p/s", "/t/", "/t/sub/", "/t/sub/s"}));
}

// Raw requests as any local user could send them.
std::string exchange(const std::string& bytes, bool closeWrite = true) {
  int fd = connectUnix(overlaySocket);
  if (fd < 0) return "<no connection>";
  ufd c(fd);
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;   // the helper stopped reading an oversized line
    off += static_cast<size_t>(n);
  }
  if (closeWrite) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(ShimMount, HostileRequestsNeverHurt) {
  makeTree(t.base, {"d/f", "keep"});
  ASSERT_TRUE(start());
  struct stat st{};
  ASSERT_EQ(::stat(overlaySocket, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::string outside = test::tempDir("outside");
  test::writeFile(outside + "/victim", "v");

  // Many idle connections at once take nothing away for good.
  std::vector<ufd> idle;
  for (int i = 0; i < 40; i++) idle.emplace_back(connectUnix(overlaySocket));
  idle.clear();
  ASSERT_TRUE(test::eventually([] { return exchange("{\"op\":\"rm\",\"ps\":[\"/nope\"]}\n") == "{\"rs\":[\"ENOENT\"]}\n"; }));

  struct {
    std::string bytes;
    std::string want;   // the reply line; "" for none
  } cases[] = {
      {"not json\n", ""},
      {"[1,2]\n", ""},
      {"{\"op\":\"rm\",\"ps\":[\"/d/f\"]}", ""},   // no newline before the end
      {std::string(5 << 20, ' ') + "{}\n", ""},
      {std::string(100000, '[') + "\n", ""},
      {"{\"op\":\"rm\",\"ps\":[" + std::string(50, '[') + std::string(50, ']') + "]}\n", ""},
      {"{\"op\":\"rm\",\"ps\":[\"/../" + outside.substr(1) + "/victim\"]}\n", "{\"fallback\":true}\n"},
      {"{\"op\":\"rm\",\"ps\":[\"/d/f\\u0000x\"]}\n", "{\"fallback\":true}\n"},
      {"{\"op\":\"mv\",\"srcs\":[\"/keep\"],\"dest\":\"/d/../../x\"}\n", "{\"fallback\":true}\n"},
      {"{\"op\":\"rm\",\"ps\":[\"" + outside + "/victim\"],\"r\":true}\n{\"op\":\"rm\"}\n", "{\"rs\":[\"ENOENT\"]}\n"},
      {"{\"op\":\"rm\",\"ps\":[\"/d/\\u00ff\"]}\ntrailing", "{\"rs\":[\"ENOENT\"]}\n"},
  };
  for (auto& c : cases) EXPECT_EQ(exchange(c.bytes), c.want) << c.bytes.substr(0, 80);
  EXPECT_EQ(test::readFile(outside + "/victim"), "v");
  test::removeTree(outside);

  // Still serving, and nothing was changed by all that.
  EXPECT_EQ(treeOf("/vorn"), (std::vector<std::string>{"/d/", "/d/f", "/keep"}));
  EXPECT_EQ(exchange("{\"op\":\"rm\",\"ps\":[\"/d/f\"]}\n", false), "{\"rs\":[\"\"]}\n");
  EXPECT_NE(::lstat("/vorn/d/f", &st), 0);
}

TEST_F(ShimMount, ConcurrentShimsAndFileSystemCalls) {
  std::vector<std::string> files;
  for (int d = 0; d < 8; d++)
    for (int i = 0; i < 50; i++) files.push_back("r" + std::to_string(d) + "/f" + std::to_string(i));
  for (int d = 0; d < 8; d++) files.push_back("m" + std::to_string(d) + "/f");
  files.push_back("into/");
  makeTree(t.base, files);
  ASSERT_TRUE(start());
  std::vector<test::proc> procs, walkers;
  for (int d = 0; d < 8; d++) {
    std::string n = std::to_string(d);
    procs.push_back(test::spawn({std::string(VORN_SHIMS_DIR) + "/rm", "-r", "/vorn/r" + n}));
    procs.push_back(test::spawn({std::string(VORN_SHIMS_DIR) + "/mv", "/vorn/m" + n, "/vorn/into"}));
    walkers.push_back(test::spawn({"/bin/ls", "-R", "/vorn"}));
  }
  for (auto& p : procs) EXPECT_EQ(p.wait(60), 0) << p.stderrText();
  for (auto& p : walkers) p.wait(60);   // a directory may go while it is listed
  // Looked up name by name: a listing read while a shim changed the directory may stay cached.
  struct stat st{};
  for (int d = 0; d < 8; d++) {
    std::string n = std::to_string(d);
    EXPECT_NE(::lstat(("/vorn/r" + n).c_str(), &st), 0) << n;
    EXPECT_NE(::lstat(("/vorn/m" + n).c_str(), &st), 0) << n;
    EXPECT_EQ(::lstat(("/vorn/into/m" + n + "/f").c_str(), &st), 0) << n;
  }
}

// Vorn reads what the shims did back as it reads any other change.
TEST_F(ShimMount, ChangesAreReportedLikeAnyOther) {
  std::vector<std::string> files = {"big/sub/g", "mvme/x", "into/", "a", "b"};
  for (int i = 0; i < 100; i++) files.push_back("big/f" + std::to_string(i));
  makeTree(t.base, files);
  ASSERT_TRUE(start());
  // Keys of the base entries, learnt before they move or go.
  test::ask(t, {{"q", "edits"}});
  json keys = test::ask(t, {{"q", "resolve"}, {"paths", {"/", "/big", "/into", "/mvme", "/a", "/b"}}})["r"];
  auto key = [&](int i) { return keys[i].value("key", ""); };
  size_t before = fallbacks();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"rm", "-rf", "big"}, {"mv", "mvme", "into"}, {"mv", "--backup=numbered", "a", "b"}}) {
    result r = runShim(argv, "/vorn");
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(fallbacks(), before);
  // The whole tree is one removal; each move is one record.
  json e = test::ask(t, {{"q", "edits"}});
  std::string root = "k:" + key(0);
  EXPECT_EQ(e, json({{"edits", {{{"e", "remove"}, {"k", key(1)}, {"from", root}}}},
                     {"moves",
                      {{key(4), root, root, "b", true},
                       {key(5), root, root, "b.~1~", true},
                       {key(3), root, "k:" + key(2), "mvme", false}}}}))
      << e.dump();
  EXPECT_EQ(test::hostCmd(t, "diff", {}),
            "removed  /big\n"
            "moved    /a -> /b\n"
            "moved    /b -> /b.~1~\n"
            "moved    /mvme -> /into/mvme\n");
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);   // a channel's reader must not see its host go away
}
