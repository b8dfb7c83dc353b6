// Confined access to BASE_DIR: path checks, component-wise resolution and attributes.
#include "host.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vorn {

hostConfig hostCfg;

namespace {

int rootFd = -1;                       // BASE_DIR, opened once
int scratchFd = -1;                    // the scratch share, opened once
std::atomic<bool> noOpenat2{false};    // the kernel lacks openat2: walk by hand

// Opens rel (relative, components already checked) below root without following links.
int openBeneath(int root, const std::string& rel, int flags, ufd& out, mode_t mode = 0) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    if (flags & O_CREAT) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) {
      out.reset(static_cast<int>(fd));
      return 0;
    }
    int err = errno;
    if (err != ENOSYS && err != EPERM) return err == ELOOP || err == EXDEV ? ENOTDIR : err;
    noOpenat2 = true;   // unavailable (or filtered): fall back for good
  }
  ufd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return errno;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string comp = rel.substr(i, j - i);
    bool last = j == rel.size();
    int f = last ? flags : (O_PATH | O_DIRECTORY);
    int fd = ::openat(cur.get(), comp.c_str(), f | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    cur.reset(fd);
    if (!last || (flags & O_DIRECTORY)) {
      // O_PATH | O_NOFOLLOW opens a link itself without complaint; refuse it here.
      struct stat st;
      if (::fstat(cur.get(), &st) < 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    i = j + 1;
  }
  out = std::move(cur);
  return 0;
}

}  // namespace

int openBase() {
  // VORN_HOST_WALK=1 takes the component-by-component path even where openat2 exists.
  if (const char* w = ::getenv("VORN_HOST_WALK"); w && std::string_view(w) == "1") noOpenat2 = true;
  rootFd = ::open(hostCfg.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return rootFd < 0 ? errno : 0;
}

bool validBasePath(std::string_view p) {
  if (p.empty() || p[0] != '/' || p.size() > 4096) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == ".." || c.size() > 255 || c.find('\0') != std::string_view::npos)
      return false;
    i = j + 1;
  }
  return true;
}

int openParent(std::string_view path, ufd& dir, std::string& name) {
  if (!validBasePath(path)) return EINVAL;
  if (path == "/") {
    name = ".";
    return openBeneath(rootFd, ".", O_PATH | O_DIRECTORY, dir);
  }
  size_t slash = path.rfind('/');
  name = std::string(path.substr(slash + 1));
  std::string rel = slash == 0 ? std::string(".") : std::string(path.substr(1, slash - 1));
  return openBeneath(rootFd, rel, O_PATH | O_DIRECTORY, dir);
}

int openBaseDir(std::string_view path, ufd& dir) {
  if (!validBasePath(path)) return EINVAL;
  std::string rel = path == "/" ? std::string(".") : std::string(path.substr(1));
  return openBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir);
}

int openScratch() {
  scratchFd = ::open(hostCfg.scratch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return scratchFd < 0 ? errno : 0;
}

bool validRelPath(std::string_view rel) {
  return !rel.empty() && rel[0] != '/' && validBasePath("/" + std::string(rel));
}

int scratchOpen(std::string_view rel, int flags, ufd& out, mode_t mode) {
  if (!validRelPath(rel)) return EINVAL;
  ufd fd;
  if (int err = openBeneath(scratchFd, std::string(rel), flags | O_NOFOLLOW | O_NONBLOCK, fd, mode)) return err;
  if (!(flags & O_PATH)) {
    struct stat st;
    if (::fstat(fd.get(), &st) < 0) return errno;
    if (flags & O_DIRECTORY ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return EINVAL;
    // Reads and writes of a regular file may block as usual; O_NONBLOCK was for the open.
    if (!(flags & O_NONBLOCK) && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) < 0)
      return errno;
  }
  out = std::move(fd);
  return 0;
}

int scratchParent(std::string_view rel, ufd& dir, std::string& name) {
  if (!validRelPath(rel)) return EINVAL;
  size_t slash = rel.rfind('/');
  name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  std::string up = slash == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, slash));
  return openBeneath(scratchFd, up, O_PATH | O_DIRECTORY, dir);
}

int scratchDirs(std::string_view rel, ufd& dir) {
  if (!validRelPath(rel)) return EINVAL;
  ufd cur(::fcntl(scratchFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return errno;
  for (size_t i = 0; i < rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string comp(rel.substr(i, j - i));
    if (::mkdirat(cur.get(), comp.c_str(), 0755) < 0 && errno != EEXIST) return errno;
    // Whatever stands there now must be a directory itself, not a link to one.
    ufd next;
    if (int err = openBeneath(cur.get(), comp, O_PATH | O_DIRECTORY, next)) return err;
    cur = std::move(next);
    i = j + 1;
  }
  dir = std::move(cur);
  return 0;
}

int readAll(int fd, size_t cap, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (out.size() + static_cast<size_t>(n) > cap) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// Set in stx_mask (a bit the kernel keeps for itself and never reports) when stx_btime holds
// the inode's generation instead of a birth time.
constexpr uint32_t maskGeneration = 0x80000000u;

// VORN_HOST_NOBTIME=1 acts as if the file system kept no birth times.
const bool noBtime = [] {
  const char* v = ::getenv("VORN_HOST_NOBTIME");
  return v && std::string_view(v) == "1";
}();

// The generation number of a regular file or directory, which tells a new inode from an old
// one with the same number where there is no birth time; false where the file system has none.
bool generationOf(int dir, const std::string& name, const struct statx& sx, uint32_t& gen) {
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return false;
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(sx.stx_mode) ? O_DIRECTORY : 0);
  ufd fd(::openat(dir, name.c_str(), flags));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) < 0 || st.st_ino != sx.stx_ino) return false;
  int g = 0;
  if (::ioctl(fd.get(), FS_IOC_GETVERSION, &g) < 0) return false;
  gen = static_cast<uint32_t>(g);
  return true;
}

}  // namespace

int statAt(int dir, const std::string& name, struct statx& sx) {
  int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT;
  if (name == ".") flags |= AT_EMPTY_PATH;
  const char* n = name == "." ? "" : name.c_str();
  if (::statx(dir, n, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) < 0) return errno;
  if (noBtime) sx.stx_mask &= ~STATX_BTIME;
  sx.stx_mask &= ~maskGeneration;
  uint32_t gen = 0;
  if (!(sx.stx_mask & STATX_BTIME) && generationOf(dir, name, sx, gen)) {
    sx.stx_btime = {};
    sx.stx_btime.tv_sec = gen;
    sx.stx_mask |= maskGeneration;
  }
  return 0;
}

std::string keyOf(const struct statx& sx) {
  // Device and inode survive renames; the birth time, where the file system keeps one, tells a
  // new file from an old one that had the same inode number, and else the generation does
  // (where there is neither, a reused inode number is the same key).
  char buf[96];
  unsigned long long dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  int n = snprintf(buf, sizeof buf, "%llx:%llx", dev, static_cast<unsigned long long>(sx.stx_ino));
  if (sx.stx_mask & STATX_BTIME)
    snprintf(buf + n, sizeof buf - n, ":%llx.%x", static_cast<unsigned long long>(sx.stx_btime.tv_sec),
             sx.stx_btime.tv_nsec);
  else if (sx.stx_mask & maskGeneration)
    snprintf(buf + n, sizeof buf - n, ":g%llx", static_cast<unsigned long long>(sx.stx_btime.tv_sec));
  return buf;
}

std::string backingOf(std::string_view path) {
  return path == "/" ? hostCfg.base : hostCfg.base + std::string(path);
}

attr attrFrom(std::string_view path, const struct statx& sx) {
  attr a;
  a.kind = kindOf(sx.stx_mode);
  a.has = true;
  a.mode = sx.stx_mode & 07777;
  a.size = sx.stx_size;
  a.mtime = static_cast<double>(sx.stx_mtime.tv_sec) + sx.stx_mtime.tv_nsec / 1e9;
  a.backing = backingOf(path);
  a.key = keyOf(sx);
  hostFlags f = rulesFor(path);
  a.sealed = f.sealed;
  a.fixed = f.fixed;
  a.pkg = f.pkg && a.kind == 1;
  if (hostCfg.ids && sx.stx_ino != 0) {
    a.ino = sx.stx_ino;
    a.owned = true;
    a.uid = sx.stx_uid;
    a.gid = sx.stx_gid;
    a.mtimeNs = sx.stx_mtime.tv_sec * 1000000000LL + sx.stx_mtime.tv_nsec;
    a.ctimeNs = sx.stx_ctime.tv_sec * 1000000000LL + sx.stx_ctime.tv_nsec;
  }
  return a;
}

json attrJson(const attr& a) {
  json j = {{"kind", kindName(a.kind)}, {"mode", a.mode},       {"size", a.size},   {"mtime", a.mtime},
            {"backing", a.backing},     {"k", a.key},           {"sealed", a.sealed}, {"fixed", a.fixed}};
  if (a.ino) {
    j["ino"] = a.ino;
    j["uid"] = a.uid;
    j["gid"] = a.gid;
    j["mtime_ns"] = a.mtimeNs;
    j["ctime_ns"] = a.ctimeNs;
  }
  return j;
}

std::string printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    char buf[8];
    snprintf(buf, sizeof buf, c == '\\' ? "\\\\" : "\\x%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace vorn
