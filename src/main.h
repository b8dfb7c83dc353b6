#pragma once
// Process entry, personalities and the process-wide values every module reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vorn {

extern std::string scratch;                          // scratch share; "/scratch" unless -scratch
extern const std::unordered_set<std::string> toolNames;

// Writes "YYYY/MM/DD HH:MM:SS " + the formatted text + "\n" to stderr and _exit(1)s.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string_view baseName(std::string_view path);

int start(int argc, char** argv);            // picks the personality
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

struct mountArgs {
  std::string mountpoint;
  std::string socket = "/run/vorn.sock";
  std::string scratch = "/scratch";
  std::string journal;   // "" keeps the overlay in memory only
  bool debug = false;
};
// Checks "mount MOUNTPOINT [flags]"; -1 to go on, else the exit code (usage or errors printed).
int parseMountArgs(int argc, char** argv, mountArgs& out);
int mountMain(int argc, char** argv);        // argv[0] is the program, argv[1] "mount"
int proxyMain(int argc, char** argv);        // tool proxy; argv[0] names the tool

// The tool proxy's reading of Vorn's stream, apart from the socket: bytes go in as they arrive
// and replies come out; attachments are passed over, pushes and other ids dropped.
class replyStream {
 public:
  void feed(std::string_view bytes);
  // 1 with reply set once the reply for id is in, 0 while more bytes are needed, -1 when the
  // stream can no longer be framed.
  int next(uint64_t id, nlohmann::json& reply);

 private:
  std::string buf_;
  size_t pos_ = 0;      // start of the unread bytes in buf_
  uint64_t skip_ = 0;   // attachment bytes still to pass over
};
// The code the system reports for a reply's "exit": the low 8 bits of the whole number.
int exitCode(double v);
bool climbs(std::string_view path);   // whether the path has a ".." component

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
