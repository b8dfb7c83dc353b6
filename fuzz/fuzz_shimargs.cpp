// The shims' command lines, in a private mount namespace: /vorn holds a small tree and the
// overlay socket is a recorder that declines every request, so the shim always falls back.
// Whatever request a command line makes must name only clean paths inside the mounted tree.
// Input: the first byte picks rm or mv, the rest are the arguments separated by NULs.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "fuzz_base.h"
#include "shim.h"

using namespace vorn;

namespace {

std::mutex mu;
std::vector<json> seen;   // under mu: requests the recorder got

void record() {
  ufd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, overlaySocket);
  if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 16) != 0)
    fuzz::broken("can't listen on the overlay socket");
  for (;;) {
    ufd c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.get() < 0) continue;
    std::string line;
    char buf[65536];
    while (line.find('\n') == std::string::npos) {
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;   // libFuzzer's timer
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu);
      seen.push_back(decodeLine(line.substr(0, line.find('\n'))));
    }
    (void)!::send(c.get(), "{\"fallback\":true}\n", 18, MSG_NOSIGNAL);
  }
}

// An overlay path the server takes as it is: absolute, no empty, "." or ".." part, no control
// character.
bool clean(const json& p) {
  if (!p.is_string()) return false;
  const std::string& s = p.get_ref<const std::string&>();
  if (s.size() < 2 || s[0] != '/' || !plainName(s)) return false;
  for (size_t i = 1; i <= s.size();) {
    size_t j = std::min(s.find('/', i), s.size());
    std::string_view c = std::string_view(s).substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

void touch(const char* p) { ufd(::open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fuzz::broken("needs root for a private mount namespace");
  ::mkdir("/vorn", 0755);
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || ::mount("tmpfs", "/vorn", "tmpfs", 0, nullptr) != 0)
    fuzz::broken("can't mount tmpfs");
  ::mkdir("/vorn/a", 0755);
  ::mkdir("/vorn/a/d", 0755);
  touch("/vorn/a/f");
  touch("/vorn/c");
  (void)!::symlink("a", "/vorn/l");
  if (::chdir("/vorn/a") != 0) fuzz::broken("chdir");
  std::thread(record).detach();
  for (int i = 0; i < 200 && ufd(connectUnix(overlaySocket)).get() < 0; i++) ::usleep(10000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t i = 0; i <= rest.size();) {
    size_t j = std::min(rest.find('\0', i), rest.size());
    args.emplace_back(rest.substr(i, j - i));
    i = j + 1;
  }
  for (const std::string& a : args) {
    std::string p;
    if (vornPath(a, "/vorn/a", p) && !clean(p)) fuzz::broken("vornPath gave " + p);
  }
  {
    std::lock_guard lk(mu);
    seen.clear();
  }
  bool served = data[0] & 1 ? shimMv(args) : shimRm(args);
  if (served) fuzz::broken("served against a helper that declines");
  std::lock_guard lk(mu);
  for (const json& req : seen) {
    if (req.is_discarded()) fuzz::broken("the shim sent a line that does not decode");
    for (const char* key : {"ps", "srcs"})
      for (const json& p : list(req, key))
        if (!clean(p)) fuzz::broken("the shim sent the path " + p.dump());
    for (const char* key : {"dir", "dest"})
      if (req.contains(key) && !clean(req[key])) fuzz::broken("the shim sent the path " + req[key].dump());
    if (str(req, "op") == "rm" && list(req, "ps").empty()) fuzz::broken("rm without paths");
  }
  return 0;
}
