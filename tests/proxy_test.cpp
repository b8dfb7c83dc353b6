// The tool personality end to end: the built executable started through links named like tools,
// against a scripted Vorn, with the scratch share on a private tmpfs.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base.h"
#include "main.h"
#include "main_proxy.h"
#include "rpc.h"
#include "testutil.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// The tools find the scratch share at a fixed place; it gets a tmpfs of its own.
class scratchShare : public testing::Environment {
 public:
  // gtest sets environments up in the order they were added, so privateNamespace has run by the
  // time this mounts, and the tmpfs stays out of the machine's own /scratch.
  void SetUp() override {
    // A skip raised in an environment's SetUp makes gtest skip the tests themselves, so none of
    // them writes to a /scratch that isn't private.
    if (!privateNamespace::ok()) GTEST_SKIP() << "no private mount namespace";
    ::mkdir("/scratch", 0755);
    // The result of mkdir goes unread because the directory may already be there; if it could not
    // be made, the mount fails and says so.
    if (::mount("tmpfs", "/scratch", "tmpfs", 0, "mode=0755") != 0) GTEST_SKIP() << "no tmpfs on /scratch";
  }
};

// These two lines must keep their order: the namespace has to be private before anything is
// mounted in it. gtest takes ownership of both objects.
testing::Environment* const namespaceEnv = testing::AddGlobalTestEnvironment(new privateNamespace);
testing::Environment* const scratchEnv = testing::AddGlobalTestEnvironment(new scratchShare);

enum class input { file, pipe, tty, none };

// Each field has a default, so a test names just the ones it needs. Designated initializers must
// follow the order of declaration, which matters when a field is added or moved.
struct runOpts {
  std::vector<std::string> args = {};
  input in = input::none;
  std::string inData = {};
  std::string cwd = {};                       // where the tool starts; the test's own when empty
  bool dropCwd = false;                   // cwd is removed before the tool starts
  // Absent and empty differ: an absent value gives the tool the default environment, while an
  // empty vector starts it with no variables at all, which DefaultSocket relies on.
  std::optional<std::vector<std::string>> env = {};
  std::function<void(pid_t)> during = {};   // runs while the tool does   // the whole environment; VORN_SOCKET set to the host otherwise
};

// The code stays -1 when run gives up before the fork, a value that no exit status has, so the
// caller's check of the code fails.
struct result {
  int code = -1;
  std::string out, err;
};

// lstat looks at the name itself, so a dangling link counts as existing. Any error counts as
// absent.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, data);
}

class proxyTest : public testing::Test {
 protected:
  // Each test gets a directory of its own for the links, the socket and its data, so only what
  // lies under /scratch is shared between tests.
  void SetUp() override {
    dir = tempDir("proxy");
    fs::create_directories(dir + "/bin");
    // Both links lead to one executable, and the name alone makes the difference: requests from
    // vorn-pdf carry a transfer directory id, those from mytool don't.
    for (const char* name : {"vorn-pdf", "mytool"}) fs::create_symlink(VORN_HELPER_BIN, dir + "/bin/" + name);
    host = std::make_unique<scriptedHost>(dir + "/vorn.sock");
  }
  // The host goes first, while the directory that holds its socket still exists. The scratch
  // directories sit at fixed paths, so they are cleared here to keep one test's files from showing
  // up in the next.
  void TearDown() override {
    host.reset();
    removeTree(dir);
    removeTree("/scratch/xfer");
    removeTree("/scratch/out");
  }

  // Prepares standard input, forks, and starts the tool through its link with output going to
  // files. The parent then runs the during hook, waits for the exit and gathers the result. Files
  // take output of any length, so a tool that prints a lot can't block on a full pipe while the
  // parent is still waiting for it.
  result run(const std::string& tool, const runOpts& o = {}) {
    std::string io = tempDir("proxyio");
    result r;
    int in = -1;
    switch (o.in) {
      case input::file:
        // Written first and then opened anew, so the tool reads from offset zero.
        writeFile(io + "/stdin", o.inData);
        in = ::open((io + "/stdin").c_str(), O_RDONLY | O_CLOEXEC);
        break;
      case input::pipe: {   // small data fits the pipe's buffer before anyone reads
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return r;
        // The write comes before the fork, and the write end is closed right after it. That close
        // is what gives the tool an end of file once it has read the data.
        if (::write(p[1], o.inData.data(), o.inData.size()) != static_cast<ssize_t>(o.inData.size())) return r;
        ::close(p[1]);
        in = p[0];
        break;
      }
      case input::tty: {
        // O_NOCTTY keeps the test process from taking the new terminal as its controlling one.
        int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) return r;
        in = ::open(::ptsname(m), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The master is kept in the fixture because closing it would hang up the slave that the
        // tool has as its input.
        ptyMaster.reset(m);
        break;
      }
      case input::none:
        in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        break;
    }
    // Nothing is inherited from the test process. PWD in particular is absent unless a test passes
    // it.
    std::vector<std::string> env = o.env ? *o.env : std::vector<std::string>{"VORN_SOCKET=" + host->path()};
    std::string path = dir + "/bin/" + tool;
    // argv[0] is the full path of the link, yet Request expects the bare tool name to reach Vorn,
    // so the tool has to strip the directory.
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    // These arrays point into argv and env, which must not change until the exec. Building them
    // before the fork leaves the child with little more than system calls to make.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    proc p;
    p.out = io + "/stdout";
    p.err = io + "/stderr";
    p.pid = ::fork();
    if (p.pid == 0) {
      int out = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // 126 marks a failed step before the exec and 127 a failed exec, so neither looks like one
      // of the tool's own results.
      if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
      // Removing the directory after entering it leaves the process in a place without a name,
      // where getcwd fails. rmdir needs it to be empty.
      if (o.dropCwd && ::rmdir(o.cwd.c_str()) != 0) ::_exit(126);
      ::execve(path.c_str(), cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in);
    // The hook runs before the wait, so the pid it is given still belongs to this child and can be
    // signalled.
    if (o.during) o.during(p.pid);
    r.code = p.wait(60);
    host->settle();
    r.out = p.stdoutText();
    r.err = p.stderrText();
    removeTree(io);
    return r;
  }

  // The transfer directory named by a request.
  static std::string area(const json& req) { return "/scratch/xfer/" + str(req, "xfer"); }

  std::string dir;
  std::unique_ptr<scriptedHost> host;
  ufd ptyMaster;
};

// Each row starts a tool with a given PWD and working directory and checks the one request that
// results. The cwd sent is PWD where that names the real directory, the resolved path where PWD is
// wrong, relative or unset, and PWD as it stands once the directory is gone.
TEST_F(proxyTest, Request) {
  std::string work = dir + "/work";
  fs::create_directories(work);
  fs::create_directory_symlink(work, dir + "/alias");
  // The temporary directory may itself be reached through a link, so the expected path is resolved
  // as getcwd would report it.
  std::string real = fs::canonical(work);
  struct row {
    const char* tool;
    std::vector<std::string> args;
    std::optional<std::string> pwd;
    bool dropCwd;
    // Absent means that the request must have no cwd key at all.
    std::optional<std::string> cwd;
  };
  const row rows[] = {
      // PWD naming the directory keeps its spelling, even through a link
      {"vorn-pdf", {"a.pdf", "-o", "b.txt"}, dir + "/alias", false, dir + "/alias"},
      // arguments reach Vorn as they stand: nothing expands them
      {"mytool", {"", "two words", "*", "$HOME", "; true"}, "/", false, real},
      {"mytool", {}, "work", false, real},
      {"mytool", {}, std::nullopt, false, real},
      // the directory is gone: PWD is all there is, else nothing
      {"mytool", {}, "/was/here", true, "/was/here"},
      {"mytool", {}, std::nullopt, true, std::nullopt},
  };
  int n = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(n);
    // Rows that drop their directory get a name built from the row number, gone4 and gone5 here,
    // as the tool's start removes it.
    std::string cwd = c.dropCwd ? dir + "/gone" + std::to_string(n) : work;
    n++;
    fs::create_directories(cwd);
    std::vector<std::string> env = {"VORN_SOCKET=" + host->path()};
    if (c.pwd) env.push_back("PWD=" + *c.pwd);
    // The host keeps its requests across runs, so the count from before shows that this run added
    // exactly one.
    size_t before = host->requests().size();
    result r = run(c.tool, {.args = c.args, .cwd = cwd, .dropCwd = c.dropCwd, .env = env});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<json> reqs = host->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const json& req = reqs.back();
    EXPECT_EQ(str(req, "op"), "command");
    std::vector<std::string> argv = {c.tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(strs(req, "argv"), argv);
    // str gives an empty string for a missing key, so the key's presence is checked apart from its
    // value.
    EXPECT_EQ(req.contains("cwd"), c.cwd.has_value());
    if (c.cwd) {
      EXPECT_EQ(str(req, "cwd"), *c.cwd);
    }
    EXPECT_FALSE(req.contains("stdin"));
    EXPECT_FALSE(req.contains("staged"));
    if (std::string(c.tool) == "vorn-pdf") {
      std::string id = str(req, "xfer");
      // The id becomes a directory name under /scratch/xfer, and its form is fixed at 16 lowercase
      // hex digits.
      EXPECT_TRUE(id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos) << id;
    } else {
      EXPECT_FALSE(req.contains("xfer"));
    }
  }
}

// Standard input is sent when it is a pipe or a regular file, even an empty one. A terminal or
// /dev/null leaves the key out, so Vorn can tell empty input from none.
TEST_F(proxyTest, StandardInput) {
  struct row {
    input in;
    std::string data;
    std::optional<std::string> sent;
  };
  // The third row needs its explicit length because of the NUL inside. Its five bytes arrive as
  // seven, since the invalid byte 0xFF turns into the three bytes of U+FFFD. The literals are
  // split so that the b isn't read as part of the hex escape before it.
  const row rows[] = {
      {input::pipe, "hi\n", "hi\n"},
      {input::file, "", ""},
      {input::file, std::string("a\xff" "b\0c", 5), "a\xEF\xBF\xBD" "b" + std::string(1, '\0') + "c"},
      {input::tty, "", std::nullopt},
      {input::none, "", std::nullopt},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(static_cast<int>(c.in));
    result r = run("mytool", {.in = c.in, .inData = c.data});
    ASSERT_EQ(r.code, 0) << r.err;
    json req = host->requests().back();
    EXPECT_EQ(req.contains("stdin"), c.sent.has_value()) << req.dump();
    if (c.sent) {
      EXPECT_EQ(str(req, "stdin"), *c.sent);
    }
  }
}

TEST_F(proxyTest, DefaultSocket) {
  scriptedHost fallback("/run/vorn.sock", [](const json&) { return json{{"stdout", "default\n"}}; });
  // A variable that is set but empty must act like one that is unset: both runs have to end up at
  // the default socket.
  for (auto env : {std::vector<std::string>{"VORN_SOCKET="}, std::vector<std::string>{}}) {
    result r = run("mytool", {.env = env});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "default\n");
  }
  EXPECT_EQ(fallback.countOp("command"), 2u);
  // The fixture's own host is listening all the while, so a count of zero shows that neither run
  // found its way there.
  EXPECT_EQ(host->requests().size(), 0u);
}

TEST_F(proxyTest, CantReachVorn) {
  // Nothing listens at this path. The failure is reported under the tool's own name, with exit
  // code 2.
  result r = run("vorn-pdf", {.env = std::vector<std::string>{"VORN_SOCKET=" + dir + "/nobody.sock"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "vorn-pdf: can't reach Vorn\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(proxyTest, OutputAndExitCode) {
  struct row {
    json reply;
    int code;
    std::string out, err;
  };
  // The exit number is cut to a whole number and then to its low eight bits: 3.7 gives 3, 256
  // gives 0 and -1 gives 255. A number too large to convert, such as 1e30, gives 1, while a string
  // counts as a missing value and gives 0.
  const row rows[] = {
      {{{"exit", 3.7}, {"stdout", "a\nb"}, {"stderr", "warn\n"}}, 3, "a\nb", "warn\n"},
      {{{"exit", 256}}, 0, "", ""},
      {{{"exit", -1}}, 255, "", ""},
      {{{"exit", "7"}, {"stdout", 5}}, 0, "", ""},   // wrong types read as empty
      {{{"exit", 1e30}}, 1, "", ""},                 // no such code: not taken as success
      {json::object(), 0, "", ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.reply.dump());
    host->setHandler([&](const json&) { return c.reply; });
    result r = run("mytool");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Vorn's side of a transfer: something of its own in the directory, so its removal shows.
json leaveTrace(const json& req, json reply) {
  // put makes the whole chain of directories, so the transfer directory exists from here on
  // whether or not the tool had made it. Its absence after the run therefore means that it was
  // removed along with its contents.
  put("/scratch/xfer/" + str(req, "xfer") + "/out/trace", "t");
  return reply;
}

// An err field overrides the rest of the reply: the output is dropped, exit 0 becomes 2, and the
// files under need are not staged.
TEST_F(proxyTest, ErrorReply) {
  struct row {
    const char* err;
    const char* text;
  };
  // The last name is unknown and reads as a plain input/output error.
  const row rows[] = {
      {"ENOENT", "no such file or directory"},
      {"ENOTSUP", "operation not supported"},
      {"EXDEV", "invalid cross-device link"},
      {"EWHAT", "input/output error"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.err);
    host->setHandler([&](const json& req) {
      return leaveTrace(req, {{"err", c.err}, {"stdout", "ignored"}, {"exit", 0}, {"need", json::array({"/etc/hostname"})}});
    });
    result r = run("vorn-pdf");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("vorn-pdf: ") + c.text + "\n");
    EXPECT_EQ(r.out, "");
    json req = host->requests().back();
    EXPECT_FALSE(exists(area(req))) << "transfer directory left behind";
  }
  // One request for each of the four rows: need beside an err brings no second round.
  EXPECT_EQ(host->requests().size(), 4u);
}

// The first reply asks for two files. The tool copies them into its transfer directory and repeats
// the request with a staged map from each original path to its copy. Both files are called x.pdf,
// so the numbered directories in/0 and in/1 are what keeps the copies apart.
TEST_F(proxyTest, Staging) {
  std::string one = dir + "/a/x.pdf", two = dir + "/b/x.pdf";
  put(one, "first");
  put(two, "second");
  std::vector<std::string> seen;
  host->setHandler([&](const json& req) -> json {
    if (!req.contains("staged")) return leaveTrace(req, {{"need", json::array({one, two})}});
    // items() refers to the object it is called on, so that object needs a name that lives as long
    // as the loop.
    json staged = object(req, "staged");
    // The copies are read here, inside the handler, because the directory is gone once the tool
    // ends. Keys come out sorted, which puts the file under /a before the one under /b.
    for (auto& [from, to] : staged.items()) seen.push_back(from + " " + str(staged, from) + " " + readFile(str(staged, from)));
    // asking again changes nothing: this reply is the last
    return {{"need", json::array({one})}, {"stdout", "done\n"}, {"exit", 4}};
  });
  result r = run("vorn-pdf", {.args = {"x.pdf"}});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.out, "done\n");
  std::vector<json> reqs = host->requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string x = area(reqs[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{one + " " + x + "/in/0/x.pdf first", two + " " + x + "/in/1/x.pdf second"}));
  EXPECT_NE(reqs[0]["id"], reqs[1]["id"]);
  // With id and staged taken out, the two requests must be equal, which also means that both name
  // the same transfer directory.
  json again = reqs[1];
  again.erase("staged");
  again.erase("id");
  reqs[0].erase("id");
  EXPECT_EQ(again, reqs[0]) << "the second request repeats the first";
  EXPECT_FALSE(exists(x));
}

// A file that can't be staged ends the run with code 1, and the output in the reply is not
// printed.
TEST_F(proxyTest, StagingFailure) {
  std::string ok = dir + "/ok.pdf", missing = dir + "/missing.pdf", folder = dir + "/folder";
  put(ok, "ok");
  fs::create_directories(folder);
  struct row {
    std::vector<std::string> need;
    std::string err;
  };
  // In the second row the first file is copied before the folder fails, so the cleanup has a
  // partly filled directory to remove. Only the first failure is reported.
  const row rows[] = {
      {{missing}, "vorn-pdf: " + missing + ": no such file or directory\n"},
      {{ok, folder, ok}, "vorn-pdf: " + folder + ": is a directory\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.err);
    size_t before = host->requests().size();
    host->setHandler([&](const json& req) { return leaveTrace(req, {{"need", c.need}, {"stdout", "no"}}); });
    result r = run("vorn-pdf");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    std::vector<json> reqs = host->requests();
    ASSERT_EQ(reqs.size(), before + 1) << "no second request after a failed copy";
    EXPECT_FALSE(exists(area(reqs.back())));
  }
}

// A single reply mixes entries that must be copied, ignored, skipped or reported, and the table of
// wants then checks what is on disk. Having them all in one reply also shows that a bad entry
// doesn't stop those after it.
TEST_F(proxyTest, ResultFiles) {
  std::string out = dir + "/out";
  fs::create_directories(out);
  // This directory belongs to no request of this run. Its files may still be used as sources, and
  // they must outlast the tool's cleanup of its own directory.
  put("/scratch/xfer/other/o.txt", "other");
  put("/scratch/loose.txt", "loose");
  put("/scratch/xfer/other/loop/f.txt", "f");
  std::string x;
  host->setHandler([&](const json& req) -> json {
    x = area(req);
    put(x + "/r.txt", "result");
    put(x + "/tree/a.txt", "a");
    // This file must be missing from the copy in out/tree, while .vorn-d below tree2 must arrive
    // in /scratch/out.
    put(x + "/tree/.vorn-meta", "m");
    put(x + "/tree/sub/b.txt", "b");
    fs::create_symlink("a.txt", x + "/tree/link");
    put(x + "/tree2/.vorn-d/c.txt", "c");
    // Neither subfirst nor filefirst has its target directory made for it. Here the subdirectory a
    // comes first in name order, and making it brings out/sf into being, so z.txt has a place to
    // go.
    put(x + "/subfirst/a/n.txt", "n");
    put(x + "/subfirst/z.txt", "z");
    // Here the plain file comes first and finds no out/ff. The copy ends there with one message,
    // and z, which would have created the directory, is not reached.
    put(x + "/filefirst/a.txt", "a");
    fs::create_directories(x + "/filefirst/z");
    auto file = [](std::string from, std::string to) { return json{{"from", from}, {"to", to}}; };
    auto tree = [](std::string from, std::string to, bool mk) {
      return json{{"from", from}, {"to", to}, {"dir", true}, {"mkdir", mk}};
    };
    // The ignored entries name sources that do exist by the time they are handled, so a missing
    // target shows a refusal and not a missing file. Copying o.txt onto itself must leave its
    // content whole, and copying loop into its own subdirectory must end after one level.
    return {{"files",
             {
                 file(x + "/r.txt", out + "/r.txt"),
                 file("/scratch/xfer/other/o.txt", out + "/o.txt"),          // any transfer directory
                 file("/scratch/loose.txt", out + "/loose.txt"),             // outside: ignored
                 file(x + "/../../loose.txt", out + "/climb.txt"),           // climbs out: ignored
                 file(dir + "/out/r.txt", out + "/local.txt"),               // not the share: ignored
                 file(x + "/missing.txt", out + "/missing.txt"),             // skipped quietly
                 file(x + "/r.txt", "/scratch/out/deep/r.txt"),              // parents made in the share
                 file(x + "/r.txt", out + "/nodir/r.txt"),                   // but nowhere else
                 file("/scratch/xfer/other/o.txt", "/scratch/xfer/other/o.txt"),
                 "not an object",
                 tree(x + "/tree", out + "/tree", true),
                 tree(x + "/tree2", "/scratch/out/tree2", true),
                 tree(x + "/subfirst", out + "/sf", false),
                 tree(x + "/filefirst", out + "/ff", false),
                 tree(x + "/nope", out + "/nope", false),
                 tree("/scratch/xfer/other/loop", "/scratch/xfer/other/loop/copy", true),
                 file(x + "/r.txt", out + "/last.txt"),                      // failures don't stop the rest
             }}};
  });
  result r = run("vorn-pdf");
  EXPECT_EQ(r.code, 1) << "a failed copy turns success into 1";
  // The messages follow the order of the entries. A missing single file is passed over in silence,
  // but a missing tree is reported.
  EXPECT_EQ(r.err, "vorn-pdf: " + out + "/nodir/r.txt: no such file or directory\n"
                   "vorn-pdf: " + out + "/ff: no such file or directory\n"
                   "vorn-pdf: " + out + "/nope: no such file or directory\n");
  struct want {
    std::string path;
    std::optional<std::string> data;   // absent: must not exist
  };
  const want wants[] = {
      {out + "/r.txt", "result"},
      {out + "/o.txt", "other"},
      {out + "/loose.txt", std::nullopt},
      {out + "/climb.txt", std::nullopt},
      {out + "/local.txt", std::nullopt},
      {out + "/missing.txt", std::nullopt},
      {"/scratch/out/deep/r.txt", "result"},
      {"/scratch/xfer/other/o.txt", "other"},
      {out + "/tree/a.txt", "a"},
      {out + "/tree/link", "a"},
      {out + "/tree/sub/b.txt", "b"},
      {out + "/tree/.vorn-meta", std::nullopt},
      {"/scratch/out/tree2/.vorn-d/c.txt", "c"},
      {out + "/sf/a/n.txt", "n"},
      {out + "/sf/z.txt", "z"},
      {out + "/ff", std::nullopt},
      {"/scratch/xfer/other/loop/copy/f.txt", "f"},
      {"/scratch/xfer/other/loop/copy/copy", std::nullopt},
      {out + "/last.txt", "result"},
  };
  for (const want& w : wants) {
    SCOPED_TRACE(w.path);
    EXPECT_EQ(exists(w.path), w.data.has_value());
    // The second test of existence keeps readFile away from a missing path, which the check above
    // has already reported.
    if (w.data && exists(w.path)) {
      EXPECT_EQ(readFile(w.path), *w.data);
    }
  }
  // lstat is needed to tell a copied file from a copied link, since reading either would give the
  // same text.
  struct stat st;
  ASSERT_EQ(::lstat((out + "/tree/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "links are followed";
  EXPECT_FALSE(exists(x));
}

TEST_F(proxyTest, FailedCopyExitCode) {
  struct row {
    double exit;
    int code;
  };
  // 256 becomes 0 before the failed copy is taken into account, so it ends as 1 just like a plain
  // 0. A code that is already nonzero, such as 4, is kept.
  const row rows[] = {{0, 1}, {4, 4}, {256, 1}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.exit);
    host->setHandler([&](const json&) {
      return json{{"exit", c.exit}, {"files", json::array({json{{"from", "/scratch/xfer/f"}, {"to", dir + "/no/f"}}})}};
    });
    // The source is put in place for each row, so the missing directory dir/no is the sole cause
    // of the failure.
    put("/scratch/xfer/f", "f");
    result r = run("mytool");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "mytool: " + dir + "/no/f: no such file or directory\n");
  }
}

TEST_F(proxyTest, ConnectionEnds) {
  std::string out = dir + "/res.txt";
  // Too long for one short read: a reply cut off at the edge of a buffer would fail the comparison
  // with r.out.
  std::string big(300000, 'y');
  // Vorn answers amid other traffic and hangs up at once; the tool still finishes.
  host->setHandler([&](const json& req) -> json {
    put(area(req) + "/r.txt", "result");
    // None of this may pass for the answer: a malformed line, a blank one, a push that carries the
    // request's own id, and replies to other ids. The bytes sent after id 998 even contain a line
    // that looks like a reply, so they have to be skipped as an attachment.
    host->sendRaw("not json\n\n");
    host->send({{"push", "inval"}, {"id", req["id"]}});
    host->send({{"id", 999}, {"exit", 5}});
    host->send({{"id", 998}}, "a\n{\"id\":1}\n");
    host->send({{"id", req["id"]},
                {"stdout", big},
                {"exit", 7},
                {"files", json::array({json{{"from", area(req) + "/r.txt"}, {"to", out}}})}},
               "tail\n");
    // The reply has been sent by hand, and the null returned below adds no other. The result file
    // is copied from the share, which needs no connection.
    host->closeAll();
    return nullptr;
  });
  result r = run("vorn-pdf");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(out), "result");
  EXPECT_FALSE(exists(area(host->requests().back())));

  // Hanging up before the reply is the end.
  host->setHandler([&](const json& req) -> json {
    put(area(req) + "/r.txt", "result");
    host->closeAll();
    return nullptr;
  });
  r = run("vorn-pdf");
  EXPECT_EQ(r.code, 1);
  // This message bears the helper's name instead of the tool's and has a time stamp in front,
  // hence the search for a part of the text.
  EXPECT_NE(r.err.find("vorn-helper: Vorn closed the connection\n"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(area(host->requests().back())));
}

TEST_F(proxyTest, StopSignal) {
  // Vorn is still working when the user gives up: the transfer directory goes with the tool.
  host->setHandler([](const json& req) -> json {
    put("/scratch/xfer/" + str(req, "xfer") + "/out/partial", "p");
    return nullptr;
  });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    size_t before = host->requests().size();
    // The signal waits until this run's request has arrived and its file is in place, so there is
    // something to clean up. The size is compared first because back() would otherwise give the
    // previous run's request, or fail on an empty list.
    result r = run("vorn-pdf", {.during = [&](pid_t pid) {
                                  ASSERT_TRUE(eventually([&] {
                                    std::vector<json> reqs = host->requests();
                                    return reqs.size() > before && exists(area(reqs.back()) + "/out/partial");
                                  }));
                                  ::kill(pid, sig);
                                }});
    // The shell's convention for death by signal: SIGTERM, number 15, gives 143.
    EXPECT_EQ(r.code, 128 + sig);
    EXPECT_FALSE(exists(area(host->requests().back())));
  }
}

// Against the development host's own tools.
TEST_F(proxyTest, DevelopmentHost) {
  std::string base = dir + "/base", work = dir + "/work", sock = dir + "/host.sock";
  fs::create_directories(base);
  // Two lines, three words and 14 bytes, the figures expected in the summary below.
  put(work + "/notes.txt", "one two\nthree\n");
  for (const char* name : {"vorn-echo", "vorn-doc", "vorn-media"}) fs::create_symlink(VORN_HELPER_BIN, dir + "/bin/" + name);
  proc vornHost = spawn({VORN_HOST_BIN, "serve", base, "-socket", sock, "-control", dir + "/control.sock", "-scratch",
                         "/scratch", "-watch=false"});
  // The tools would fail to connect if they started before the host is listening, so its output is
  // watched for the word first.
  ASSERT_TRUE(eventually([&] { return vornHost.stdoutText().find("serving") != std::string::npos; }))
      << vornHost.stderrText();
  // PWD is passed so that the paths in the replies are spelled like work, even if the temporary
  // directory is reached through a link.
  std::vector<std::string> env = {"VORN_SOCKET=" + sock, "PWD=" + work};

  result r = run("vorn-echo", {.args = {"a", "b c"}, .in = input::pipe, .inData = "hi\n", .cwd = work, .env = env});
  EXPECT_EQ(r.code, 0) << r.err;
  // The output is compared as JSON, so the order of its keys doesn't matter.
  EXPECT_EQ(decodeLine(r.out), (json{{"argv", {"vorn-echo", "a", "b c"}}, {"cwd", work}, {"stdin", "hi\n"}}));

  r = run("vorn-doc", {.args = {"notes.txt"}, .cwd = work, .env = env});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, work + "/.notes.txt.summary.md\n");
  EXPECT_EQ(readFile(work + "/.notes.txt.summary.md"), "# notes.txt\n\nlines: 2\nwords: 3\nbytes: 14\n");

  r = run("vorn-media", {.args = {"frames"}, .cwd = work, .env = env});
  EXPECT_EQ(r.code, 0) << r.err;
  // The index lists paths relative to the output directory work/frames, which is why the frame
  // itself is found under frames/frames.
  EXPECT_EQ(readFile(work + "/frames/index.txt"), "frames/1.txt\nframes/2.txt\n");
  EXPECT_EQ(readFile(work + "/frames/frames/2.txt"), "frame 2\n");

  std::error_code ec;
  // With an error code is_empty returns false on failure, so a missing /scratch/xfer fails the
  // check as well.
  EXPECT_TRUE(fs::is_empty("/scratch/xfer", ec)) << "transfer directories left behind";
  vornHost.kill(SIGTERM);
  EXPECT_EQ(vornHost.wait(), 0);
}

}  // namespace
}  // namespace vorn::test
