// What a commit's replay writes onto BASE_DIR: contents read through the confined opens of the
// scratch share, links, extended attributes, removals, modes and times, and the settling of new
// files from what the mount shows of them.
#include "host_commit_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rpc.h"

namespace vorn {

namespace {

constexpr size_t maxXattrs = 256;   // asked of the helper per new file

// The scratch-relative path a "copy" names: relative to the share, or whole inside it.
bool copyRel(const std::string& copy, std::string& rel) {
  std::string pre = hostCfg.scratch + "/";
  rel = copy.starts_with(pre) ? copy.substr(pre.size()) : copy;
  return validRelPath(rel);
}

// Contents come from the guest while the host writes as itself: a file never gets the
// set-user or set-group bit from a replay.
uint32_t fileBits(uint32_t mode) { return mode & 07777 & ~static_cast<uint32_t>(S_ISUID | S_ISGID); }

// A mode as the records give it: an unsigned 32-bit number, of which the low 12 bits count.
bool modeIn(const json& r, uint32_t& mode) {
  auto it = r.find("mode");
  if (it == r.end() || !it->is_number()) return false;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v > 4294967295.0) return false;
  mode = static_cast<uint32_t>(v) & 07777;
  return true;
}

bool timeIn(const json& r, double& t) {
  auto it = r.find("mtime");
  if (it == r.end() || !it->is_number()) return false;
  t = it->get<double>();
  return std::isfinite(t);
}

// Removes what dir/name holds, a whole tree included, never following a link.
int removeAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno == ENOENT ? 0 : errno;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = 0;
  for (const std::string& n : names)
    if ((err = removeAt(::dirfd(d), n))) break;
  ::closedir(d);
  if (err) return err;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) return errno;
  return 0;
}

bool sameContents(int a, int b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) < 0 || ::fstat(b, &sb) < 0 || sa.st_size != sb.st_size) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(a, x.data(), x.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    ssize_t got = 0;
    while (got < n) {
      ssize_t m = ::pread(b, y.data() + got, static_cast<size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (n == 0) return ::pread(b, y.data(), 1, at) == 0;
    if (memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
}

int copyAll(int from, int to) {
  for (;;) {
    ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
  }
}

// The user extended attributes of one descriptor onto another.
void copyXattrs(int from, int to) {
  std::vector<char> names(65536);
  ssize_t n = ::flistxattr(from, names.data(), names.size());
  for (ssize_t i = 0; n > 0 && i < n;) {
    std::string name(names.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (!name.starts_with("user.")) continue;
    std::vector<char> v(65536);
    ssize_t m = ::fgetxattr(from, name.c_str(), v.data(), v.size());
    if (m >= 0) (void)::fsetxattr(to, name.c_str(), v.data(), static_cast<size_t>(m), 0);
  }
}

std::string octalText(uint32_t mode) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

std::string timeText(double t) {
  time_t s = static_cast<time_t>(timeOf(t).tv_sec);
  struct tm tm;
  char buf[48];
  if (!::gmtime_r(&s, &tm) || !::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm)) return std::to_string(t);
  return buf;
}

}  // namespace

void replay::settle(const json& t, const std::function<json(const json&)>& askOne) {
  for (const json& m : list(t, "made")) {
    if (!m.is_array() || m.size() < 2 || !m[0].is_string()) continue;
    std::string p = m[0].get<std::string>();
    auto made = made_.find(p);
    if (made == made_.end()) continue;
    ufd dir;
    std::string name;
    struct statx sx;
    if (openParent(p, dir, name) || statAt(dir.get(), name, sx) || keyOf(sx) != made->second) continue;
    bool link = S_ISLNK(sx.stx_mode);
    ufd f;
    struct stat st;
    if (!link && (!S_ISREG(sx.stx_mode) || openEntry(dir.get(), name, f, st) || !S_ISREG(st.st_mode))) continue;
    json r = askOne({{"op", "stat"}, {"p", p}});
    if (!str(r, "err").empty() || !r.is_object()) continue;
    uint32_t mode = 0;
    if (!link && modeIn(r, mode) && fileBits(mode) != (st.st_mode & 07777u)) {
      say("mode " + p + " " + octalText(fileBits(mode)));
      if (!dry_) (void)::fchmod(f.get(), fileBits(mode));
    }
    // Times travel as floating-point seconds: closer than a microsecond is the same time.
    double mt = 0;
    timespec want = timeOf(timeIn(r, mt) ? mt : 0);
    int64_t diff = (want.tv_sec - sx.stx_mtime.tv_sec) * 1000000000LL + want.tv_nsec - sx.stx_mtime.tv_nsec;
    if (timeIn(r, mt) && (diff > 1000 || diff < -1000) && !dry_) {
      timespec ts[2] = {{0, UTIME_OMIT}, want};
      if (link) (void)::utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      else (void)::futimens(f.get(), ts);
    }
    if (link) continue;   // the kernel keeps no user attributes on links
    json names = askOne({{"op", "listxattr"}, {"p", p}});
    size_t n = 0;
    for (const std::string& x : strs(names, "names")) {
      if (!x.starts_with("user.") || ++n > maxXattrs) continue;
      json v = askOne({{"op", "getxattr"}, {"p", p}, {"name", x}});
      if (!str(v, "err").empty()) continue;
      say("xattr " + p + " " + x);
      if (dry_) continue;
      std::string value = str(v, "value");
      (void)::fsetxattr(f.get(), x.c_str(), value.data(), value.size(), 0);
    }
  }
}

// Gives p the contents of the scratch file rel: written under a fresh name beside it and
// renamed over it, so p never holds half a file. With inherit, the owner and extended
// attributes of the file p held carry over; oldKey, when given, is journaled against the new
// file's key before the rename. A file that holds those contents already only gets the
// copy's mode and time; without replace, anything else standing at p stops it.
std::string replay::install(const std::string& p, const std::string& rel, const uint32_t* mode, bool inherit,
                            bool replace, const std::string& oldKey) {
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
  ufd in;
  if (int err = scratchOpen(rel, O_RDONLY, in)) return "the copy " + rel + ": " + (err == EINVAL ? "not a regular file" : errText(err));
  struct stat st;
  if (::fstat(in.get(), &st) < 0) return "the copy " + rel + ": " + errText(errno);
  copies_[rel] = {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  uint32_t bits = fileBits(mode ? *mode : st.st_mode);
  timespec ts[2] = {st.st_atim, st.st_mtim};   // the time the helper showed
  ufd cur;
  struct stat cs{};
  int curErr = openEntry(dir.get(), name, cur, cs);
  if (curErr == 0 && S_ISREG(cs.st_mode) && sameContents(cur.get(), in.get())) {
    if ((cs.st_mode & 07777) != bits && ::fchmod(cur.get(), bits) < 0) return p + ": " + errText(errno);
    if (cs.st_mtim.tv_sec != st.st_mtim.tv_sec || cs.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
      if (::futimens(cur.get(), ts) < 0) return p + ": " + errText(errno);
    }
    return "";
  }
  struct statx sx;
  if (!replace && statAt(dir.get(), name, sx) != ENOENT) return p + ": something else is in the way";
  say("write " + p);
  static std::atomic<uint64_t> seq{0};
  std::string tmp = ".vorn-new-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
  ufd out(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return p + ": " + errText(errno);
  auto fail = [&](int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return p + ": " + errText(err);
  };
  if (int err = copyAll(in.get(), out.get())) return fail(err);
  if (inherit && curErr == 0 && S_ISREG(cs.st_mode)) {
    (void)::fchown(out.get(), cs.st_uid, cs.st_gid);
    copyXattrs(cur.get(), out.get());
  }
  if (::fchmod(out.get(), bits) < 0) return fail(errno);
  if (::futimens(out.get(), ts) < 0 || ::fdatasync(out.get()) < 0) return fail(errno);
  struct statx nx;
  if (int err = statAt(dir.get(), tmp, nx)) return fail(err);
  if (::close(out.release()) < 0) return fail(errno);
  std::string key = keyOf(nx);
  if (!oldKey.empty()) {
    if (int err = journalKey(oldKey, key)) return fail(err);
    aliases_[oldKey] = key;
  }
  if (::renameat2(dir.get(), tmp.c_str(), dir.get(), name.c_str(), replace ? 0 : RENAME_NOREPLACE) < 0) {
    if (errno == EEXIST) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return p + ": something else is in the way";
    }
    return fail(errno);
  }
  at_[key] = p;
  rememberKey(key, p);
  return "";
}

std::string replay::contents(const json& r, const std::string& kind) {
  if (kind == "xattrs") return xattrs(r);
  std::string p, rel;
  if (kind != "link" && !copyRel(str(r, "copy"), rel)) return "the copy is not in the scratch share";
  if (kind == "link" && !hostCfg.links) return "links are not allowed";
  if (kind == "edit") {
    if (int err = locate(str(r, "k"), p)) return "the entry: " + errText(err);
    if (p == "/") return "won't replace the whole tree";
    if (std::string why = inFrom(r, str(r, "k"), p); !why.empty()) return why;
    if (guarded(p)) return p + guardedText;
  } else {
    std::string in;
    if (int err = dirRef(str(r, "in"), in)) return "its directory: " + errText(err);
    if (!plainName(str(r, "name"))) return "bad name";
    p = joinPath(in, str(r, "name"));
    if (!validBasePath(p)) return "bad name";
    if (fixedIn(in) || rulesFor(p).sealed) return p + guardedText;
  }
  if (dry_) {
    say(kind == "link" ? "link " + p + " -> " + str(r, "target") : "write " + p);
    return "";
  }
  bool there;
  struct statx sx;
  if (kind == "edit") {
    there = statBase(p, sx) == 0;
  } else if (std::string why = clear(p, there, sx); !why.empty()) {
    return why;
  }
  std::string why = put(r, kind, p, rel, there, sx);
  if (why.empty() && kind != "edit" && statBase(p, sx) == 0) made_[p] = keyOf(sx);
  return why;
}

std::string replay::put(const json& r, const std::string& kind, const std::string& p, const std::string& rel,
                        bool there, struct statx& sx) {
  if (kind == "link") {
    std::string target = str(r, "target");
    if (target.empty() || target.size() > 4095 || target.find('\0') != std::string::npos) return "bad target";
    ufd dir;
    std::string name;
    if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
    if (there) {
      char buf[4097];
      ssize_t n = S_ISLNK(sx.stx_mode) ? ::readlinkat(dir.get(), name.c_str(), buf, sizeof buf) : -1;
      if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == target) return "";   // done before
      return p + ": something else is in the way";
    }
    say("link " + p + " -> " + target);
    if (::symlinkat(target.c_str(), dir.get(), name.c_str()) < 0) return p + ": " + errText(errno);
    return "";
  }
  if (there && kind == "create" && !S_ISREG(sx.stx_mode)) return p + ": something else is in the way";
  // A new file in the place of a directory that went: the directory goes first (what was
  // to stay in it has been moved out by now).
  if (there && S_ISDIR(sx.stx_mode)) {
    ufd dir;
    std::string name;
    if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
    say("remove " + p);
    if (int err = removeAt(dir.get(), name)) return p + ": " + errText(err);
  }
  uint32_t mode = 0;
  bool hasMode = modeIn(r, mode);
  // Only a base file edited in place keeps what its old self had; a new file taking an old
  // one's place starts afresh.
  bool fresh = kind != "edit" || madeCopies_.contains(lastName(rel));
  std::string why = install(p, rel, hasMode ? &mode : nullptr, !fresh, kind == "edit", kind == "edit" ? str(r, "k") : "");
  if (!why.empty() || kind != "edit" || !fresh) return why;
  if (struct statx nx; statBase(p, nx) == 0) made_[p] = keyOf(nx);
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
  return sidecars(dir.get(), name, p, -1, "", "");
}

// The entry an "attrs" or "xattrs" record names.
int replay::subject(const json& r, std::string& p) {
  if (r.contains("t")) return dirRef("t:" + str(r, "t"), p);
  return locate(str(r, "k"), p);
}

std::string replay::xattrs(const json& r) {
  std::string p;
  if (int err = subject(r, p)) return "the entry: " + errText(err);
  json set = object(r, "set");
  for (auto& [name, value] : set.items()) {
    if (!name.starts_with("user.") || name.size() > 255 || name.find('\0') != std::string::npos)
      return name + ": only user attributes are replayed";
    if (!value.is_string()) continue;
    if (guarded(p) && !name.starts_with("user.vorn.")) return p + guardedText;
    say("xattr " + p + " " + name);
    if (dry_) continue;
    ufd dir;
    std::string n;
    if (int err = openParent(p, dir, n)) return p + ": " + errText(err);
    struct statx sx;
    if (int err = statAt(dir.get(), n, sx)) return p + ": " + errText(err);
    if (S_ISLNK(sx.stx_mode)) continue;   // the kernel keeps no user attributes on links
    ufd f;
    struct stat st;
    if (int err = openEntry(dir.get(), n, f, st)) return p + ": " + entryErr(err);
    const std::string& v = value.get_ref<const std::string&>();
    if (::fsetxattr(f.get(), name.c_str(), v.data(), v.size(), 0) < 0) return p + ": " + name + ": " + errText(errno);
  }
  return "";
}

std::string replay::remove(const json& r) {
  std::string p, key = str(r, "k");
  if (locate(key, p)) return "";   // gone already
  if (p == "/") return "won't remove the whole tree";
  if (std::string why = inFrom(r, key, p); !why.empty()) return why;
  if (guarded(p)) return p + guardedText;
  say("remove " + p);
  if (dry_) return "";
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
  struct statx sx;
  bool file = statAt(dir.get(), name, sx) == 0 && S_ISREG(sx.stx_mode);
  if (int err = removeAt(dir.get(), name)) return p + ": " + errText(err);
  return file ? sidecars(dir.get(), name, p, -1, "", "") : "";
}

std::string replay::attrs(const json& r) {
  std::string p;
  if (int err = subject(r, p)) return "the entry: " + errText(err);
  if (guarded(p)) return p + guardedText;
  uint32_t mode = 0;
  double mt = 0;
  bool hasMode = modeIn(r, mode), hasTime = timeIn(r, mt);
  if (hasMode) say("mode " + p + " " + octalText(mode));
  if (hasTime) say("time " + p + " " + timeText(mt));
  if (dry_ || (!hasMode && !hasTime)) return "";
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
  timespec ts[2] = {{0, UTIME_OMIT}, timeOf(mt)};
  struct statx sx;
  if (int err = statAt(dir.get(), name, sx)) return p + ": " + errText(err);
  if (S_ISLNK(sx.stx_mode)) {   // a link has no mode of its own; its time is set on itself
    if (hasTime && ::utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW) < 0) return p + ": " + errText(errno);
    return "";
  }
  ufd f;
  struct stat st;
  if (int err = openEntry(dir.get(), name, f, st)) return p + ": " + entryErr(err);
  if (hasMode && ::fchmod(f.get(), S_ISREG(st.st_mode) ? fileBits(mode) : mode) < 0) return p + ": " + errText(errno);
  if (hasTime && ::futimens(f.get(), ts) < 0) return p + ": " + errText(errno);
  return "";
}

}  // namespace vorn
