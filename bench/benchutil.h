#pragma once
// What every benchmark program needs: where the programs are, starting them, and mounts.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rpc.h"

namespace vorn::bench {

// The directory of this program, where vorn-host and vorn-helper are built too.
inline std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

// Starts argv[0] with its output thrown away; its pid.
inline pid_t start(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// One figure, as a "name value unit" line.
inline void report(const char* name, double value, const char* unit) { printf("%-34s %12.2f %s\n", name, value, unit); }

// Ends pid with SIGTERM and waits for it.
inline void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Whether a FUSE file system is mounted at mp.
inline bool mounted(const std::string& mp) {
  std::ifstream f("/proc/self/mounts");
  std::string line;
  while (std::getline(f, line))
    if (line.find(" " + mp + " fuse") != std::string::npos) return true;
  return false;
}

// Ends a helper, then whatever it left mounted at mp, then its host.
inline void stopMount(pid_t helper, const std::string& mp, pid_t host) {
  stop(helper);
  if (mounted(mp)) ::umount2(mp.c_str(), MNT_DETACH);
  stop(host);
}

// Moves this program into a mount namespace of its own, so that what it mounts is its alone;
// with freshRun, a tmpfs on /run keeps the fixed sockets there this run's. False (said on
// standard error as prog) when that is not allowed.
inline bool privateMounts(const char* prog, bool freshRun = true) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "%s: needs root for a private mount namespace: %m\n", prog);
    return false;
  }
  if (freshRun) ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755");
  return true;
}

// One request on the host's control socket; its reply.
inline vorn::json control(const std::string& path, const vorn::json& req) {
  int fd = vorn::connectUnix(path);
  if (fd < 0) return vorn::json{{"err", "no control socket"}};
  std::string line = vorn::encode(req) + "\n";
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[1 << 16];
  // Only what came last is looked through: a long answer must not cost its square.
  for (size_t looked = 0; in.find('\n', looked) == std::string::npos;) {
    looked = in.size();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  vorn::json r = vorn::decodeLine(std::string_view(in).substr(0, in.find('\n')));
  return r.is_discarded() ? vorn::json{{"err", "unreadable reply"}} : r;
}

inline vorn::json ask(const std::string& ctl, const vorn::json& q) { return vorn::object(control(ctl, {{"op", "ask"}, {"q", q}, {"timeout", 0}}), "r"); }

}  // namespace vorn::bench
