/*
 * Starts vorn-host processes over fresh temporary directories and opens channels to them whose
 * push handlers record messages, echo questions back, or pass them to a function given by a test.
 * A test calls startHost first and hands the returned hostRun to one of the connect functions;
 * pushes then reach the handler given to dial. The push log, the directory list and the scripted
 * answerer are function-local statics that are allocated once and not freed, so handlers and exit
 * code can still use them late in the program.
 */
#include "testutil_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <mutex>

#include "testutil.h"

namespace vorn::test {

namespace {

// Never destroyed: channel readers keep recording pushes until the very end of the program.
struct pushLog {
  std::mutex mu;
  std::vector<msg> received;   // under mu
};
pushLog& log() {
  static auto* l = new pushLog;
  return *l;
}
std::atomic<rpc*> answerer{nullptr};

// Directories of hosts, removed when the program ends (the hosts follow it).
std::vector<std::string>& made() {
  static auto* m = new std::vector<std::string>;
  return *m;
}
// The initializer registers the exit handler before main runs.
const bool cleanup = [] {
  std::atexit([] {
    for (auto& d : made()) removeTree(d);
  });
  return true;
}();

void record(const std::string&, msg m) {
  std::lock_guard lk(log().mu);
  log().received.push_back(std::move(m));
}

// The question is copied first because the message is moved into the log. A push {"push": "ask",
// "qid": 7, "x": 1} is answered with qid 7 and r = {"echo": {"x": 1}}.
void recordAndAnswer(const std::string& kind, msg m) {
  json q = m.j;
  record(kind, std::move(m));   // before the answer, so whoever waits for it sees the push
  if (rpc* a = answerer.load(); kind == "ask" && a) {
    json qid = q["qid"];
    q.erase("qid");
    q.erase("push");
    a->call("answer", {{"qid", qid}, {"r", {{"echo", q}}}});
  }
}

// Makes every prefix in turn: "/a/b" gives "/a", then "/a/b". Errors are ignored, so directories
// that exist already do no harm.
void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

}  // namespace

hostRun startHost(const std::vector<std::pair<std::string, std::string>>& files,
                  const std::vector<std::string>& flags, const std::vector<std::string>& env) {
  hostRun h;
  h.dir = tempDir("host");
  made().push_back(h.dir);
  h.base = h.dir + "/base";
  h.scratch = h.dir + "/scratch";
  h.socket = h.dir + "/vorn.sock";
  h.control = h.dir + "/control.sock";
  h.log = h.dir + "/log";
  mkdirs(h.base);
  for (auto& [p, data] : files) {
    std::string full = h.base + "/" + p;
    if (!p.empty() && p.back() == '/') {
      mkdirs(full);
    } else {
      mkdirs(full.substr(0, full.rfind('/')));
      writeFile(full, data);
    }
  }
  std::vector<std::string> argv = {VORN_HOST_BIN, "serve", h.base, "-socket", h.socket,
                                   "-scratch", h.scratch, "-control", h.control};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // These pointers refer to the strings in argv, which must stay unchanged until execv.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  h.pid = ::fork();
  if (h.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that ends after prctl; a changed parent id shows that it
    // ended before.
    if (::getppid() != parent) ::_exit(1);
    int fd = ::open(h.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // putenv keeps the pointer, which is enough here because env lives until execv copies the
    // environment.
    for (auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Both sockets must accept a connection before the host counts as up.
  bool up = eventually([&] {
    int fd = connectUnix(h.control);
    if (fd < 0) return false;
    ::close(fd);
    fd = connectUnix(h.socket);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  EXPECT_TRUE(up) << readFile(h.log);
  return h;
}

std::vector<msg> pushes() {
  std::lock_guard lk(log().mu);
  return log().received;
}

void clearPushes() {
  std::lock_guard lk(log().mu);
  log().received.clear();
}

rpc* connectHelper(const hostRun& h, bool answerAsks) {
  std::unique_ptr<rpc> r;
  EXPECT_EQ(dial(h.socket, r, answerAsks ? recordAndAnswer : record), 0);
  if (answerAsks) answerer = r.get();
  return r.release();
}

}  // namespace vorn::test

namespace vorn::test {

namespace {

struct scripted {
  std::mutex mu;
  rpc* r = nullptr;                         // under mu
  std::function<json(const json&)> answer;  // under mu
};
scripted& scriptedNow() {
  static auto* s = new scripted;
  return *s;
}

void answerScripted(const std::string& kind, msg m) {
  if (kind != "ask") return;
  json q = m.j;
  json qid = q["qid"];
  q.erase("qid");
  q.erase("push");
  rpc* r;
  std::function<json(const json&)> answer;
  {
    // Copied out so that the answer function runs without the lock, which connectScriptedHelper
    // also takes.
    std::lock_guard lk(scriptedNow().mu);
    r = scriptedNow().r;
    answer = scriptedNow().answer;
  }
  if (!r || !answer) return;
  json a = answer(q);
  if (!a.is_null()) r->call("answer", {{"qid", qid}, {"r", a}});
}

}  // namespace

rpc* connectScriptedHelper(const hostRun& h, std::function<json(const json& q)> answer) {
  std::unique_ptr<rpc> r;
  EXPECT_EQ(dial(h.socket, r, answerScripted), 0);
  if (!r) return nullptr;
  {
    // Stored before subscribing, so an ask that follows the subscription finds its answerer.
    std::lock_guard lk(scriptedNow().mu);
    scriptedNow().r = r.get();
    scriptedNow().answer = std::move(answer);
  }
  EXPECT_EQ(r->call("subscribe", json::object()), 0);
  return r.release();
}

}  // namespace vorn::test
