/*
 * Gives tests their files, child processes, mounts, polling and a scripted socket server. Children
 * are started with posix_spawn and write to files, so nobody has to drain pipes while they run. In
 * scriptedHost one thread accepts, and each connection has a thread that cuts input into lines,
 * records the request, runs the handler and sends the reply. While those threads run, mu guards
 * the handler, the request list, its handled count and the connections, and writeMu keeps a
 * message and its attachment together on the wire.
 */
#include "testutil.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rpc.h"

namespace vorn::test {

namespace {
// Set after the last mount has worked, so a skipped SetUp leaves it false.
bool nsOk = false;
}

void privateNamespace::SetUp() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace";
  // On a shared root, mounts made in the new namespace would spread back to the machine's own, so
  // propagation is turned off before the tmpfs mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << "mount private";
  ::mkdir("/vorn", 0755);
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
      ::mount("tmpfs", "/vorn", "tmpfs", 0, "mode=0755") != 0)
    GTEST_SKIP() << "tmpfs";
  nsOk = true;
}

bool privateNamespace::ok() { return nsOk; }

// mkdtemp overwrites the X characters in place, so it gets the string's own buffer. The result is
// empty on failure.
std::string tempDir(const std::string& tag) {
  std::string t = "/tmp/vorn-" + tag + "-XXXXXX";
  char* p = ::mkdtemp(t.data());
  return p ? std::string(p) : std::string();
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A missing file gives the same empty string as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Polls every 5 ms. A normal exit gives its own code, a death by SIGKILL 128 + 9 = 137. pid goes
// to -1 once the child is reaped, because the system may hand the number to another process.
int proc::wait(double seconds) {
  if (pid <= 0) return -1;   // already reaped
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      pid = -1;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      return 128 + WTERMSIG(st);
    }
    if (r < 0) return -1;
    // The clock is read after waitpid, so a child that has already ended is reported even with
    // zero seconds.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      pid = -1;
      return -1;
    }
    ::usleep(5000);
  }
}

bool proc::running() {
  if (pid <= 0) return false;
  int st;
  return ::waitpid(pid, &st, WNOHANG) == 0;
}

void proc::kill(int sig) {
  // kill with 0 or -1 would signal a whole group or all processes within reach, so a pid that
  // isn't positive is left out.
  if (pid > 0) ::kill(pid, sig);
}

namespace {

// This process's environment with env's entries put over it, built before the child starts:
// a child of a program with threads may not allocate.
std::vector<std::string> environWith(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string_view kv = *e;
    bool replaced = false;
    // The names are compared with their '=' included, so PATH=/x replaces PATH but not PATHEXT.
    for (const std::string& mine : env)
      replaced |= mine.substr(0, mine.find('=') + 1) == kv.substr(0, kv.find('=') + 1);
    if (!replaced) out.emplace_back(kv);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// The pointers lead into v's strings, so v has to outlive the result and stay unchanged. The null
// at the end is what exec expects.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// argv[0] is used as a path without a search through PATH, so argv can't be empty. The directory
// with the capture files stays behind for stdoutText and stderrText.
proc spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& stdinData, const std::string& cwd) {
  proc p;
  std::string dir = tempDir("proc");
  p.out = dir + "/stdout";
  p.err = dir + "/stderr";
  std::string in = dir + "/stdin";
  writeFile(in, stdinData);
  std::vector<std::string> args = argv, envs = environWith(env);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The temporary pointer arrays live until the end of this full expression, which covers the
  // call. After a failure pid is -1, and wait() returns -1 at once.
  if (::posix_spawn(&p.pid, args[0].c_str(), &fa, nullptr, pointers(args).data(), pointers(envs).data()) != 0)
    p.pid = -1;
  ::posix_spawn_file_actions_destroy(&fa);
  return p;
}

pid_t spawnSelf(const std::vector<std::string>& env) {
  std::vector<std::string> args{"/proc/self/exe"}, envs = environWith(env);
  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, pointers(args).data(), pointers(envs).data())) {
    errno = err;   // posix_spawn gives its error back instead of setting errno
    return -1;
  }
  return pid;
}

bool eventually(const std::function<bool()>& pred, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    ::usleep(10000);
  }
  // One last look after the deadline: pred runs at least once even with zero seconds, and a change
  // during the last sleep still counts.
  return pred();
}

bool isMounted(const std::string& path) {
  std::string m = readFile("/proc/self/mounts");
  // The spaces on both sides match a whole field, so /run isn't found in /run/lock.
  return m.find(" " + path + " ") != std::string::npos;
}

void unmount(const std::string& path) {
  if (isMounted(path)) ::umount2(path.c_str(), MNT_DETACH);
}

scriptedHost::scriptedHost(std::string path, handlerFn handler) : path_(std::move(path)), handler_(std::move(handler)) {
  ::unlink(path_.c_str());
  lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  // bind refuses a name that exists, hence the unlink first. The accepting thread starts last,
  // when the socket is ready for it.
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0)
    ADD_FAILURE() << "scriptedHost: can't listen on " << path_ << ": " << strerror(errno);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Shutting the listener down wakes accept4, and once acceptor_ is joined no connection or thread
// can be added. The joins run without mu because serve() takes it. Descriptors are closed last, so
// that no number is reused while a thread still reads from it.
scriptedHost::~scriptedHost() {
  stop_ = true;
  ::shutdown(lfd_, SHUT_RDWR);
  acceptor_.join();
  closeAll();
  for (auto& t : threads_) t.join();
  for (int fd : conns_) ::close(fd);
  ::close(lfd_);
  ::unlink(path_.c_str());
}

void scriptedHost::setHandler(handlerFn h) {
  std::lock_guard lk(mu);
  handler_ = std::move(h);
}

std::vector<json> scriptedHost::requests() {
  std::lock_guard lk(mu);
  return requests_;
}

size_t scriptedHost::countOp(const std::string& op) {
  std::lock_guard lk(mu);
  size_t n = 0;
  for (auto& r : requests_)
    if (r.value("op", "") == op) n++;
  return n;
}

void scriptedHost::sendRaw(const std::string& bytes) {
  int fd;
  {
    std::lock_guard lk(mu);
    if (conns_.empty()) return;
    // Only the descriptor is taken under mu, so a peer that is slow to read doesn't block the
    // other users of mu. It stays open until the destructor.
    fd = conns_.back();
  }
  std::lock_guard wl(writeMu);
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += n;
  }
}

void scriptedHost::send(json m, const std::string& bin) {
  // An empty attachment is announced as 0 when m already has "bin"; whatever value was there is
  // replaced.
  if (!bin.empty() || m.contains("bin")) m["bin"] = bin.size();
  sendRaw(encode(m) + "\n" + bin);
}

bool scriptedHost::waitConnected(double seconds) {
  return eventually([this] {
    std::lock_guard lk(mu);
    return !conns_.empty();
  }, seconds);
}

void scriptedHost::settle(double seconds) {
  std::unique_lock lk(mu);
  // A request is listed before its handler runs and counted after its reply is written, so equal
  // numbers mean that both are over. Running out of time isn't reported.
  cv.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return handled_ == requests_.size(); });
}

void scriptedHost::closeAll() {
  std::lock_guard lk(mu);
  // Only shuts down: the reading threads then see the end of input, while the descriptors stay in
  // conns_.
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
}

void scriptedHost::acceptLoop() {
  while (!stop_) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lk(mu);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void scriptedHost::serve(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, n);
    size_t nl;
    // One read can bring several requests or part of one. Whole lines are taken off the front, and
    // the rest waits in buf for the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      json req = json::parse(line, nullptr, false);
      handlerFn h;
      {
        std::lock_guard lk(mu);
        requests_.push_back(req);
        // The handler is copied and then called without the lock, so it may itself call requests()
        // or setHandler().
        h = handler_;
      }
      json reply = h ? h(req) : json::object();
      auto handled = [&] {
        std::lock_guard lk(mu);
        handled_++;
        cv.notify_all();
      };
      if (reply.is_null()) {
        handled();
        continue;
      }
      std::string bin;
      if (reply.contains("_bin")) {
        // With "_bin" set to abc the reply line carries "bin" 3, and the three bytes follow its
        // newline.
        bin = reply["_bin"].get<std::string>();
        reply.erase("_bin");
        reply["bin"] = bin.size();
      }
      if (req.contains("id")) reply["id"] = req["id"];
      std::string out = encode(reply) + "\n" + bin;
      {
        std::lock_guard wl(writeMu);
        for (size_t off = 0; off < out.size();) {
          ssize_t k = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (k <= 0) break;
          off += k;
        }
      }
      handled();
    }
  }
}

}  // namespace vorn::test
