// The tool personality: forwards a command to Vorn, stages the files it asks for, writes its
// output, copies result files out of the scratch share and exits with its code.
#include "main_proxy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base.h"
#include "main.h"
#include "rpc.h"

namespace vorn {

const std::unordered_set<std::string> toolNames = {"vorn-pdf", "vorn-image", "vorn-media", "vorn-doc",
                                                   "vorn-meta"};

namespace {

std::string self;        // the tool's name, first in every message
std::string xferDir;     // this command's transfer directory
bool ownsXfer = false;   // a transfer id was made, so the directory is ours to remove
volatile sig_atomic_t stopSig = 0;
sigset_t stops;          // signals that end the tool; caught once a transfer directory is ours
bool caught = false;

void removeTransfer() {
  if (!ownsXfer) return;
  std::error_code ec;
  std::filesystem::remove_all(xferDir, ec);
}

void onStop(int sig) { stopSig = sig; }

void catchStops() {
  sigemptyset(&stops);
  struct sigaction sa {};
  sa.sa_handler = onStop;   // no SA_RESTART: a blocked call returns and the flag is seen
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&stops, sig);
    ::sigaction(sig, &sa, nullptr);
  }
  caught = true;
}

// A stop signal that came in takes the transfer directory with it, then ends the process as
// the signal would have.
void checkStop() {
  int sig = stopSig;
  if (!sig) return;
  removeTransfer();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Waits until fd is ready. The stop signals are held back from the last check until the wait
// begins, so none slips in between unseen.
void await(int fd, short events) {
  if (!caught) return;
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stops, &old);
  if (stopSig) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    checkStop();
  }
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::ppoll(&p, 1, nullptr, &old);
    int err = errno;
    if (stopSig) break;   // whatever the wait says, the handler has run
    if (n >= 0 || err != EINTR) break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  checkStop();
}

[[noreturn]] void leave(int code) {
  removeTransfer();
  ::_exit(code & 0xff);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    await(fd, POLLOUT);
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      checkStop();
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(n);
  }
}

void say(const std::string& text) { writeAll(2, text); }

// One caller, one request at a time, on the main thread. Nothing reads the socket once the final
// reply is in, so Vorn may hang up right after sending it.
class channel {
 public:
  explicit channel(int fd) : fd_(fd) {}
  // Sends op with m's fields and waits for the reply carrying its id; 0 or the reply's errno.
  int call(std::string_view op, json m, json& reply) {
    uint64_t id = ++next_;
    m["id"] = id;
    m["op"] = std::string(op);
    std::string line = encode(m) + "\n";
    // A failed send shows up as the end of the stream below.
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::send(fd_.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        checkStop();
        continue;
      }
      if (n <= 0) break;
      off += n;
    }
    for (;;) {
      switch (in_.next(id, reply)) {
        case 1: {
          std::string err = str(reply, "err");
          return err.empty() ? 0 : errnoOf(err);
        }
        case -1:
          closed();
        default:
          fill();
      }
    }
  }

 private:
  [[noreturn]] void closed() {
    removeTransfer();
    fatal("vorn-helper: Vorn closed the connection");
  }
  // Takes what the socket has; ends the process at the end of the stream.
  void fill() {
    char chunk[65536];
    for (;;) {
      await(fd_.get(), POLLIN);
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        checkStop();
        continue;
      }
      if (n <= 0) closed();
      in_.feed(std::string_view(chunk, static_cast<size_t>(n)));
      return;
    }
  }
  ufd fd_;
  replyStream in_;
  uint64_t next_ = 0;
};

// The error texts of the C library, lower-cased.
std::string cleanErr(int err) {
  std::string t = ::strerror(err);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// PWD when it names the current directory, keeping the user's spelling of it.
bool workingDir(std::string& out) {
  const char* env = ::getenv("PWD");
  std::string pwd = env ? env : "";
  struct stat a, b;
  if (!pwd.empty() && pwd[0] == '/' && ::stat(pwd.c_str(), &a) == 0 && ::stat(".", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    out = pwd;
    return true;
  }
  if (char* cwd = ::getcwd(nullptr, 0)) {
    out = cwd;
    ::free(cwd);
    return true;
  }
  out = pwd;
  return !pwd.empty();
}

// Standard input when it is a pipe or a file; a terminal is never waited on.
bool readStdin(std::string& out) {
  struct stat st;
  if (::fstat(0, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode))) return false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, n);
  }
}

bool readFull(int fd, unsigned char* b, size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= k;
  }
  return true;
}

std::string transferId() {
  unsigned char b[8] = {};
  ufd f(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  // Without the device, the kernel's source still keeps two commands' directories apart.
  if ((f.get() < 0 || !readFull(f.get(), b, sizeof b)) && ::getrandom(b, sizeof b, 0) != sizeof b)
    std::fill(b, b + sizeof b, 0);
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  return id;
}

// The last component, trailing slashes aside.
std::string fileName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path == "/" ? path : baseName(path));
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes path and its missing parents; 0 when it ends up a directory.
int mkdirAll(const std::string& path) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return 0;
  size_t slash = path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (int err = mkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    return isDir(path) ? 0 : err;
  }
  return 0;
}

int copyBytes(int from, int to) {
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0) {
      if (errno != EINTR) return errno;
      checkStop();
      continue;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      ssize_t k = ::write(to, chunk + off, n - off);
      if (k < 0) {
        if (errno != EINTR) return errno;
        checkStop();
        continue;
      }
      off += k;
    }
  }
}

int copyFile(const std::string& from, const std::string& to) {
  ufd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    int err = errno;
    checkStop();   // a pipe's open waits for a writer
    return err;
  }
  if (to.compare(0, scratch.size() + 1, scratch + "/") == 0) {
    size_t slash = to.rfind('/');
    if (slash > 0) (void)mkdirAll(to.substr(0, slash));
  }
  ufd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (out.get() < 0) return errno;
  // Truncating a file onto itself would lose it; it already holds what it should.
  struct stat a, b;
  if (::fstat(in.get(), &a) == 0 && ::fstat(out.get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return 0;
  if (::ftruncate(out.get(), 0) != 0) return errno;
  if (int err = copyBytes(in.get(), out.get())) return err;
  if (::close(out.release()) != 0) return errno;
  return 0;
}

// Copies the entries below the directory from into to, depth first in name order. top is the
// whole copy's destination, never copied into itself when it lies inside the source.
int copyEntries(const std::string& from, const std::string& to, const std::string& top) {
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(from.c_str());
    if (!d) return errno;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) return err;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    checkStop();
    std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return errno;
    // A ".vorn-" entry is Vorn's own and stays behind, but what lies below it is copied.
    bool own = name.starts_with(".vorn-");
    if (S_ISDIR(st.st_mode)) {
      struct stat t;
      if (::stat(top.c_str(), &t) == 0 && t.st_dev == st.st_dev && t.st_ino == st.st_ino) continue;
      if (!own) {
        if (int err = mkdirAll(dst)) return err;
      }
      if (int err = copyEntries(src, dst, top)) return err;
    } else if (!own) {
      if (int err = copyFile(src, dst)) return err;
    }
  }
  return 0;
}

int copyTree(const std::string& from, const std::string& to, bool make) {
  if (make) {
    if (int err = mkdirAll(to)) return err;
  }
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return 0;
  return copyEntries(from, to, to);
}

[[noreturn]] void refused(int err) {
  say(self + ": " + cleanErr(err) + "\n");
  leave(2);
}

}  // namespace

void replyStream::feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // An attachment is passed over as it arrives, never held.
  if (skip_ > 0 && pos_ == buf_.size()) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, bytes.size()));
    skip_ -= k;
    bytes.remove_prefix(k);
  }
  buf_.append(bytes);
}

int replyStream::next(uint64_t id, json& reply) {
  for (;;) {
    if (skip_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, buf_.size() - pos_));
      skip_ -= k;
      pos_ += k;
      if (skip_ > 0) return 0;
    }
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) return 0;
    json j = decodeLine(std::string_view(buf_).substr(pos_, nl - pos_));
    pos_ = nl + 1;
    if (j.is_discarded()) continue;
    auto bin = j.find("bin");
    if (bin != j.end() && bin->is_number()) {
      double n = bin->get<double>();
      if (!(n >= 0) || n >= 9.2e18) return -1;   // the stream can no longer be framed
      skip_ = static_cast<uint64_t>(n);
    }
    auto push = j.find("push");
    if (push != j.end() && push->is_string()) continue;   // pushes are for the mount helper
    auto got = j.find("id");
    if (got == j.end() || !got->is_number() || got->get<double>() != static_cast<double>(id)) continue;
    reply = std::move(j);
    return 1;
  }
}

int exitCode(double v) {
  double t = std::trunc(v);
  if (!(t > -9.2e18 && t < 9.2e18)) return 1;   // no such code; never taken as success
  return static_cast<int>(static_cast<int64_t>(t) & 0xff);
}

bool climbs(std::string_view path) {
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

int proxyMain(int argc, char** argv) {
  self = argc > 0 && argv[0] ? std::string(baseName(argv[0])) : std::string();
  const char* env = ::getenv("VORN_SOCKET");
  std::string socket = env && *env ? env : "/run/vorn.sock";
  int fd = dialSocket(socket);
  if (fd < 0) {
    say(self + ": can't reach Vorn\n");
    return 2;
  }
  channel vorn(fd);

  json req = json::object();
  json args = json::array({self});
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  req["argv"] = std::move(args);
  std::string text;
  if (workingDir(text)) req["cwd"] = text;
  text.clear();
  if (readStdin(text)) req["stdin"] = std::move(text);

  xferDir = scratch + "/xfer/";
  if (toolNames.count(self)) {
    ::sync();   // Vorn reads the guest's files from outside
    std::string id = transferId();
    req["xfer"] = id;
    xferDir += id;
    ownsXfer = true;
    catchStops();
  }

  json reply;
  if (int err = vorn.call("command", req, reply)) refused(err);
  std::vector<std::string> need = strs(reply, "need");
  if (!need.empty()) {
    json staged = json::object();
    for (size_t n = 0; n < need.size(); n++) {
      checkStop();
      std::string to = xferDir + "/in/" + std::to_string(n) + "/" + fileName(need[n]);
      if (int err = copyFile(need[n], to)) {
        say(self + ": " + need[n] + ": " + cleanErr(err) + "\n");
        leave(1);
      }
      staged[need[n]] = to;
    }
    req["staged"] = std::move(staged);
    if (int err = vorn.call("command", req, reply)) refused(err);
  }

  writeAll(1, str(reply, "stdout"));
  writeAll(2, str(reply, "stderr"));
  int code = exitCode(num(reply, "exit"));

  // Only files Vorn left in a transfer area are taken, and never from above it.
  const std::string area = scratch + "/xfer/";
  for (const json& f : list(reply, "files")) {
    checkStop();
    std::string from = str(f, "from"), to = str(f, "to");
    if (from.compare(0, area.size(), area) != 0 || climbs(from)) continue;
    int err;
    if (boolean(f, "dir")) {
      err = copyTree(from, to, boolean(f, "mkdir"));
    } else {
      struct stat st;
      if (::stat(from.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
      err = copyFile(from, to);
    }
    if (err) {
      say(self + ": " + to + ": " + cleanErr(err) + "\n");
      if (code == 0) code = 1;
    }
  }
  leave(code);
}

}  // namespace vorn
