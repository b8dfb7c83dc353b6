#pragma once
// What every benchmark program needs: where the programs are, starting them, and mounts.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Whether a FUSE file system is mounted at mp.
inline bool mounted(const std::string& mp) {
  std::ifstream f("/proc/self/mounts");
  std::string line;
  while (std::getline(f, line))
    if (line.find(" " + mp + " fuse") != std::string::npos) return true;
  return false;
}

}  // namespace vorn::bench
