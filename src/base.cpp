/*
 * Converts paths, error codes and times between the forms used elsewhere, and ends the process on
 * a fatal error. The path functions work on the text alone and never ask the file system. Error
 * names and numbers share one table, read in both directions, with EIO for whatever it lacks.
 */
#include "base.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace vorn {

std::string scratch = "/scratch";

namespace {

constexpr std::pair<const char*, int> errnoNames[] = {
    {"EPERM", 1},   {"ENOENT", 2},  {"EIO", 5},           {"EACCES", 13},
    {"EBUSY", 16},  {"EEXIST", 17}, {"EXDEV", 18},        {"ENOTDIR", 20},
    {"EISDIR", 21}, {"EINVAL", 22}, {"EROFS", 30},        {"ERANGE", 34},
    {"ENAMETOOLONG", 36}, {"ENOTEMPTY", 39}, {"ENODATA", 61}, {"ENOTSUP", 95},
    // Beyond the base set: a full scratch share must reach the writer as what it is.
    {"EFBIG", 27}, {"ENOSPC", 28}, {"EDQUOT", 122},
};

}  // namespace

// Text past 4095 bytes is cut off. _exit skips atexit handlers and stdio flushing, so buffered
// output is lost.
void fatal(const char* fmt, ...) {
  char when[32];
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  ::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S ", &tm);
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  ::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::string line = std::string(when) + text + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  ::_exit(1);
}

std::string_view baseName(std::string_view path) {
  size_t i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  if (dir == "/") {
    out.reserve(1 + name.size());
    out += '/';
  } else {
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    out += '/';
  }
  out.append(name);
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "."; repeated calls on an absolute path end at
// "/".
std::string dirOf(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

std::string nameOf(std::string_view path) {
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

int errnoOf(std::string_view name) {
  for (auto& [n, code] : errnoNames)
    if (name == n) return code;
  return 5;
}

const char* errName(int err) {
  for (auto& [n, code] : errnoNames)
    if (err == code) return n;
  return "EIO";
}

// Near 1.7e9 seconds a double steps by about 240 ns, so the lowest digits are rounded.
double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec * 1000000000LL + ts.tv_nsec) / 1e9;
}

timespec timeOf(double t) {
  // Beyond this a time_t of nanoseconds would overflow; such times are nonsense anyway.
  constexpr double lim = 9.2e9;
  // NaN and both infinities become 0, not a limit.
  if (!std::isfinite(t)) t = 0;
  t = std::fmax(-lim, std::fmin(lim, t));
  long long ns = static_cast<long long>(t * 1e9);
  timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  // Division truncates toward zero: -0.25 gives 0 s and -250000000 ns, which becomes -1 s and
  // 750000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_sec -= 1;
    ts.tv_nsec += 1000000000L;
  }
  return ts;
}

}  // namespace vorn
