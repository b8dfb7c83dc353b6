#pragma once
// The bottom layer: small tools every module and both programs use. It includes nothing of
// ours, so anything may include it.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

namespace vorn {

extern std::string scratch;   // scratch share; "/scratch" unless -scratch

// Writes "YYYY/MM/DD HH:MM:SS " + the formatted text + "\n" to stderr and _exit(1)s.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string_view baseName(std::string_view path);

// Paths: absolute, "/" the root, no trailing "/".
std::string joinPath(std::string_view dir, std::string_view name);
std::string dirOf(std::string_view path);    // "/" is its own parent
std::string nameOf(std::string_view path);   // "/" is its own name

int errnoOf(std::string_view name);   // EIO for names not in the table
const char* errName(int err);         // "EIO" for codes not in the table

double now();   // seconds since the epoch, with a fraction: the time changes are stamped with
timespec timeOf(double t);   // the same as a timespec: truncated toward zero; out-of-range clamps

// One flag of a flag set; exactly one of the three targets is set.
struct flagDef {
  const char* name;
  const char* help;   // the default, if any, is part of it
  std::string* text = nullptr;
  int64_t* number = nullptr;
  bool* toggle = nullptr;
};
// Parses flags from argv[i] on; "--" is taken and ends them. 0 to go on (i at the first
// argument left), -1 after -h or -help (the listing printed), otherwise 2 (error and listing
// printed on stderr).
int parseFlags(const std::vector<flagDef>& flags, const char* set, int argc, char** argv, int& i);

class ufd {  // owns one descriptor
 public:
  explicit ufd(int fd = -1) : fd_(fd) {}
  ufd(ufd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ufd& operator=(ufd&& o) noexcept { reset(std::exchange(o.fd_, -1)); return *this; }
  ufd(const ufd&) = delete;
  ufd& operator=(const ufd&) = delete;
  ~ufd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
 private:
  int fd_;
};

}  // namespace vorn
