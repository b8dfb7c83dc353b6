// vorn-host commit: the helper's edit list replayed onto BASE_DIR. The answers come from the
// guest, so nothing in them is taken on trust: kinds come from the host's own status of each
// entry, modes and times are set only through descriptors of regular files and directories,
// copies are read only through the confined opens of the scratch share, and the host's rules
// (sealed, fixed, links) are applied again.
#include "host_commit_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "rpc.h"

namespace vorn {

namespace {

// The helper shows a file's sidecars (".NAME" + one of these) under the file's name.
constexpr const char* sidecarSuffixes[] = {".txt", ".summary.md", ".pdf"};

constexpr size_t maxXattrs = 256;   // asked of the helper per new file

// The scratch-relative path a "copy" names: relative to the share, or whole inside it.
bool copyRel(const std::string& copy, std::string& rel) {
  std::string pre = hostCfg.scratch + "/";
  rel = copy.starts_with(pre) ? copy.substr(pre.size()) : copy;
  return validRelPath(rel);
}

// One name within a directory, as the records give it.
bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.size() <= 255 && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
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

int statBase(const std::string& p, struct statx& sx) {
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return err;
  return statAt(dir.get(), name, sx);
}

std::string errText(int err) { return strerror(err); }

// Opens what dir/name holds when it is a regular file or a directory, without following a link
// and without blocking; anything else (a FIFO, a device) is refused before it is opened (EINVAL).
int openEntry(int dir, const std::string& name, ufd& out, struct stat& st) {
  struct statx sx;
  if (int err = statAt(dir, name, sx)) return err;
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return EINVAL;
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(sx.stx_mode) ? O_DIRECTORY : 0);
  ufd fd(::openat(dir, name.c_str(), flags));
  if (fd.get() < 0) return errno == ELOOP ? EINVAL : errno;
  if (::fstat(fd.get(), &st) < 0) return errno;
  if (st.st_ino != sx.stx_ino || (st.st_mode & S_IFMT) != (sx.stx_mode & S_IFMT)) return EAGAIN;   // swapped
  out = std::move(fd);
  return 0;
}

std::string entryErr(int err) { return err == EINVAL ? "neither a file nor a directory" : errText(err); }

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

// The host's rules as the helper applies them: a directory's contents are fixed when it or a
// directory above it is sealed or fixed, and an entry is sealed by its own rule or by such a
// directory. The root is neither.
bool fixedIn(const std::string& dir) {
  for (std::string d = dir; d != "/" && d != "."; d = dirOf(d)) {
    hostFlags f = rulesFor(d);
    if (f.sealed || f.fixed) return true;
  }
  return false;
}

bool guarded(const std::string& p) { return p != "/" && (rulesFor(p).sealed || fixedIn(dirOf(p))); }

const char* const guardedText = ": protected by the host's rules";

// One replay of an edit list. Entries are found by key wherever they are now; new directories
// by the key they got when made. Entries in the way of a new name that are themselves on their
// way out (moved later, or removed) are set aside under a hidden name beside it.
class replay {
 public:
  replay(bool dry, json& lines) : dry_(dry), lines_(lines) {}

  // "" when every record applied, else what stopped it.
  std::string run(const json& e, const json& t) {
    json recs = list(e, "edits"), moves = list(e, "moves");
    std::string why;
    if (loadJournal(aliases_, why)) return "the journal: " + why;
    for (const json& m : list(t, "made"))
      if (m.is_array() && m.size() >= 3 && m[2].is_string() && !m[2].get<std::string>().empty())
        madeCopies_.insert(lastName(m[2].get<std::string>()));
    for (const json& r : recs) {
      if (!r.is_object()) return "a record that is not an object";
      if (str(r, "e") == "remove") going_.insert(str(r, "k"));
    }
    for (const json& m : moves)
      if (m.is_array() && !m.empty() && m[0].is_string()) {
        going_.insert(m[0].get<std::string>());
        moving_.insert(m[0].get<std::string>());
      }

    // Directories first, then moves in the helper's order (parents before what goes into
    // them), then contents and extended attributes, removals, and last the modes and times,
    // which everything before would disturb.
    for (size_t i = 0; i < recs.size(); i++)
      if (str(recs[i], "e") == "frame" && !step(i, recs[i], [&] { return frame(recs[i]); })) return problem_;
    for (size_t i = 0; i < moves.size(); i++)
      if (!step(i, moves[i], [&] { return move(moves[i]); }, "move")) return problem_;
    for (size_t i = 0; i < recs.size(); i++) {
      std::string kind = str(recs[i], "e");
      if (kind == "create" || kind == "edit" || kind == "link" || kind == "xattrs") {
        if (!step(i, recs[i], [&] { return contents(recs[i], kind); })) return problem_;
      } else if (kind != "frame" && kind != "remove" && kind != "attrs") {
        step(i, recs[i], [] { return std::string("unknown kind of record"); });
        return problem_;
      }
    }
    for (size_t i = 0; i < recs.size(); i++)
      if (str(recs[i], "e") == "remove" && !step(i, recs[i], [&] { return remove(recs[i]); })) return problem_;
    for (size_t i = 0; i < recs.size(); i++)
      if (str(recs[i], "e") == "attrs" && !step(i, recs[i], [&] { return attrs(recs[i]); })) return problem_;
    return "";
  }

  // New files and links as the mount shows them, for the times, modes and extended attributes
  // the records do not carry. Only what this replay made is touched, and only as it finds it:
  // the table's word for a kind counts for nothing.
  void settle(const json& t, const std::function<json(const json&)>& askOne) {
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

  // Each local file read (relative to the share), with what told it apart when it was read.
  const std::map<std::string, std::tuple<int64_t, int64_t, int64_t>>& copiesRead() const { return copies_; }

 private:
  template <typename Fn>
  bool step(size_t i, const json& rec, Fn fn, const char* what = "record") {
    std::string why = fn();
    if (why.empty()) return true;
    std::string text = encode(rec);
    if (text.size() > 1000) text = text.substr(0, 1000) + "...";
    problem_ = std::string(what) + " " + std::to_string(i) + " " + printable(text) + ": " + printable(why);
    return false;
  }

  void say(const std::string& line) { lines_.push_back(printable(line)); }

  // Where the entry with key is now; 0, or ENOENT when it is nowhere.
  int locate(std::string key, std::string& path) {
    for (int hops = 0; hops < 64; hops++) {
      auto a = aliases_.find(key);
      if (a == aliases_.end()) break;
      key = a->second;
    }
    if (key.empty()) return ENOENT;
    if (auto it = at_.find(key); it != at_.end()) {
      struct statx sx;
      if (dry_ || (statBase(it->second, sx) == 0 && keyOf(sx) == key)) {
        path = it->second;
        return 0;
      }
    }
    std::string bin;
    path = str(hostHandle("where", {{"k", key}}, bin), "p");
    if (path.empty() || !validBasePath(path)) return ENOENT;
    at_[key] = path;
    return 0;
  }

  int dirRef(const std::string& ref, std::string& path) {
    if (ref.starts_with("k:")) return locate(ref.substr(2), path);
    if (!ref.starts_with("t:")) return EINVAL;
    if (dry_) {
      auto it = tpath_.find(ref.substr(2));
      if (it == tpath_.end()) return ENOENT;
      path = it->second;
      return 0;
    }
    auto it = tkey_.find(ref.substr(2));
    return it == tkey_.end() ? ENOENT : locate(it->second, path);
  }

  // An entry found by key must stand in the directory the record says it is in, unless a move
  // of this edit list took it elsewhere: a key that names something else never reaches it.
  std::string inFrom(const json& r, const std::string& key, const std::string& p) {
    if (moving_.contains(key)) return "";
    std::string dir;
    if (int err = dirRef(str(r, "from"), dir)) return "its directory: " + errText(err);
    if (dirOf(p) != dir) return p + ": not in the directory the record names";
    return "";
  }

  // The paths known below from now stand below to.
  void moved(const std::string& from, const std::string& to) {
    auto rebase = [&](std::string& p) {
      if (p == from) p = to;
      else if (p.starts_with(from + "/")) p = to + p.substr(from.size());
    };
    for (auto& [k, p] : at_) rebase(p);
    for (auto& [t, p] : tpath_) rebase(p);
  }

  // A file's sidecars follow it from fdir/fname (shown as path from) to tdir/tname (path to);
  // with tdir -1 they go, as the mount shows none once their file is gone or replaced. What stood
  // under a new sidecar name belonged to the name's old owner, which has left by now.
  std::string sidecars(int fdir, const std::string& fname, const std::string& from, int tdir, const std::string& tname,
                       const std::string& to) {
    for (const char* suffix : sidecarSuffixes) {
      std::string side = "." + fname + suffix, dest = "." + tname + suffix;
      std::string sidePath = joinPath(dirOf(from), side), destPath = joinPath(dirOf(to), dest);
      struct statx sx;
      if (side.size() > 255 || statAt(fdir, side, sx) || !S_ISREG(sx.stx_mode)) continue;
      if (tdir < 0) {
        say("remove " + sidePath);
        if (::unlinkat(fdir, side.c_str(), 0) < 0 && errno != ENOENT) return sidePath + ": " + errText(errno);
        continue;
      }
      if (dest.size() > 255) continue;
      if (statAt(tdir, dest, sx) == 0 && !S_ISREG(sx.stx_mode)) return destPath + ": something else is in the way";
      say("move " + sidePath + " -> " + destPath);
      if (::renameat(fdir, side.c_str(), tdir, dest.c_str()) < 0) return sidePath + ": " + errText(errno);
    }
    return "";
  }

  // What stands at path, if anything. An entry on its way out is set aside first, and then
  // counts as nothing.
  std::string clear(const std::string& path, bool& there, struct statx& sx) {
    there = false;
    if (dry_) return "";
    int err = statBase(path, sx);
    if (err == ENOENT) return "";
    if (err) return path + ": " + errText(err);
    std::string key = keyOf(sx);
    if (!going_.contains(key)) {
      there = true;
      return "";
    }
    ufd dir;
    std::string name;
    if ((err = openParent(path, dir, name))) return path + ": " + errText(err);
    for (int n = 1;; n++) {
      std::string aside = ".vorn-aside-" + std::to_string(n) + "-" + std::to_string(::getpid());
      if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
        std::string to = joinPath(dirOf(path), aside);
        at_[key] = to;
        moved(path, to);
        if (S_ISREG(sx.stx_mode)) return sidecars(dir.get(), name, path, dir.get(), aside, to);
        return "";
      }
      if (errno != EEXIST) return path + ": can't set it aside: " + errText(errno);
    }
  }

  std::string frame(const json& r) {
    std::string in, t = str(r, "t"), name = str(r, "name");
    if (t.empty()) return "no temporary name";
    if (!plainName(name)) return "bad name";
    if (int err = dirRef(str(r, "in"), in)) return "its directory: " + errText(err);
    std::string p = joinPath(in, name);
    if (!validBasePath(p)) return "bad name";
    if (fixedIn(in) || rulesFor(p).sealed) return p + guardedText;
    say("mkdir " + p);
    tpath_[t] = p;
    if (dry_) return "";
    bool there;
    struct statx sx;
    if (std::string why = clear(p, there, sx); !why.empty()) return why;
    if (there && !S_ISDIR(sx.stx_mode)) return p + ": something else is in the way";
    ufd dir;
    std::string n;
    if (int err = openParent(p, dir, n)) return p + ": " + errText(err);
    if (!there) {   // made by an earlier commit that stopped, or now
      if (::mkdirat(dir.get(), n.c_str(), 0700) < 0) return p + ": " + errText(errno);
      ufd d;
      struct stat st;
      if (int err = openEntry(dir.get(), n, d, st)) return p + ": " + entryErr(err);
      if (!S_ISDIR(st.st_mode) || ::fchmod(d.get(), 0755) < 0) return p + ": " + errText(S_ISDIR(st.st_mode) ? errno : ENOTDIR);
      if (int err = statAt(dir.get(), n, sx)) return p + ": " + errText(err);
    }
    std::string key = keyOf(sx);
    tkey_[t] = key;
    at_[key] = p;
    rememberKey(key, p);
    return "";
  }

  std::string move(const json& m) {
    if (!m.is_array() || m.size() < 4 || !m[0].is_string() || !m[1].is_string() || !m[2].is_string() ||
        !m[3].is_string())
      return "not a move";
    std::string key = m[0].get<std::string>(), from, in, fromDir;
    if (int err = locate(key, from)) return "the entry: " + errText(err);
    if (from == "/") return "won't move the whole tree";
    if (int err = dirRef(m[2].get<std::string>(), in)) return "its new directory: " + errText(err);
    if (!plainName(m[3].get<std::string>())) return "bad name";
    std::string to = joinPath(in, m[3].get<std::string>());
    if (from == to) return "";   // done before
    if (int err = dirRef(m[1].get<std::string>(), fromDir)) return "its directory: " + errText(err);
    if (dirOf(from) != fromDir) return from + ": not in the directory the move names";
    if (guarded(from) || guarded(to)) return from + " -> " + to + guardedText;
    say("move " + from + " -> " + to);
    if (dry_) {
      moved(from, to);
      return "";
    }
    bool there;
    struct statx sx;
    if (std::string why = clear(to, there, sx); !why.empty()) return why;
    if (there) return to + ": something else is in the way";
    ufd fdir, tdir;
    std::string fname, tname;
    if (int err = openParent(from, fdir, fname)) return from + ": " + errText(err);
    if (int err = openParent(to, tdir, tname)) return to + ": " + errText(err);
    struct statx fx;
    if (int err = statAt(fdir.get(), fname, fx)) return from + ": " + errText(err);
    // The sidecars first: should the file's own move fail, a later commit still moves it, and
    // its sidecars stand where it is going.
    if (S_ISREG(fx.stx_mode))
      if (std::string why = sidecars(fdir.get(), fname, from, tdir.get(), tname, to); !why.empty()) return why;
    if (::renameat2(fdir.get(), fname.c_str(), tdir.get(), tname.c_str(), RENAME_NOREPLACE) < 0)
      return from + " -> " + to + ": " + errText(errno);
    moved(from, to);
    at_[key] = to;
    rememberKey(key, to);
    return "";
  }

  // Gives p the contents of the scratch file rel: written under a fresh name beside it and
  // renamed over it, so p never holds half a file. With inherit, the owner and extended
  // attributes of the file p held carry over; oldKey, when given, is journaled against the new
  // file's key before the rename. A file that holds those contents already only gets the
  // copy's mode and time; without replace, anything else standing at p stops it.
  std::string install(const std::string& p, const std::string& rel, const uint32_t* mode, bool inherit, bool replace,
                      const std::string& oldKey) {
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

  std::string contents(const json& r, const std::string& kind) {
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

  std::string put(const json& r, const std::string& kind, const std::string& p, const std::string& rel, bool there,
                  struct statx& sx) {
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
  int subject(const json& r, std::string& p) {
    if (r.contains("t")) return dirRef("t:" + str(r, "t"), p);
    return locate(str(r, "k"), p);
  }

  std::string xattrs(const json& r) {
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

  std::string remove(const json& r) {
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

  std::string attrs(const json& r) {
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

  bool dry_;
  json& lines_;
  std::string problem_;
  std::unordered_map<std::string, std::string> at_;        // key -> path, as last seen or made
  std::unordered_map<std::string, std::string> aliases_;   // old key -> key of its new contents
  std::unordered_map<std::string, std::string> tkey_;      // temporary name -> key of the directory
  std::unordered_map<std::string, std::string> tpath_;     // temporary name -> path (for a dry run)
  std::unordered_map<std::string, std::string> made_;      // path -> key of each file or link made
  std::unordered_set<std::string> going_;                  // keys of entries moved or removed
  std::unordered_set<std::string> moving_;                 // keys of entries moved
  std::unordered_set<std::string> madeCopies_;             // names of local files of new files
  std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> copies_;   // size, mtime, ctime in ns
};

// Whether the scratch file rel still is as it was when it was read.
bool unchanged(const std::string& rel, const std::tuple<int64_t, int64_t, int64_t>& seen) {
  ufd dir;
  std::string name;
  struct statx sx;
  if (scratchParent(rel, dir, name) || statAt(dir.get(), name, sx) || !S_ISREG(sx.stx_mode)) return false;
  return seen == std::tuple<int64_t, int64_t, int64_t>{static_cast<int64_t>(sx.stx_size),
                                                       sx.stx_mtime.tv_sec * 1000000000LL + sx.stx_mtime.tv_nsec,
                                                       sx.stx_ctime.tv_sec * 1000000000LL + sx.stx_ctime.tv_nsec};
}

json commit(bool dry, double timeout) {
  json lines = json::array();
  json e = askHelper({{"q", "edits"}}, timeout);
  if (!str(e, "err").empty()) return {{"err", "edits: " + str(e, "err")}};
  json t = askHelper({{"q", "table"}}, timeout);
  if (!str(t, "err").empty()) return {{"err", "table: " + str(t, "err")}};
  namedIn(t, e);
  replay r(dry, lines);
  auto opOn = [&](const json& req) { return askHelper({{"q", "op"}, {"req", req}}, timeout); };
  if (std::string problem = r.run(e, t); !problem.empty()) return {{"lines", lines}, {"problem", problem}};
  r.settle(t, opOn);
  if (dry) return {{"lines", lines}};

  // Whatever changed in the overlay meanwhile would be lost by the reset: a changed edit list,
  // or a local file written since it was copied.
  json again = askHelper({{"q", "edits"}}, timeout);
  bool changed = again != e;
  for (auto& [rel, seen] : r.copiesRead())
    if (!unchanged(rel, seen)) changed = true;
  if (changed)
    return {{"lines", lines},
            {"problem", "the overlay changed while the commit ran; it was not reset: commit again"}};
  json reset = askHelper({{"q", "reset"}}, timeout);
  if (!str(reset, "err").empty()) return {{"lines", lines}, {"problem", "reset: " + str(reset, "err")}};
  clearJournal();
  json c = collect(timeout);
  if (!str(c, "err").empty()) return {{"lines", lines}, {"problem", "cleaning the scratch share: " + str(c, "err")}};
  return {{"lines", lines}, {"scratch", c}};
}

}  // namespace

json replayAnswers(const json& e, const json& t, bool dry, const std::function<json(const json&)>& askOne) {
  json lines = json::array();
  replay r(dry, lines);
  if (std::string problem = r.run(e, t); !problem.empty()) return {{"lines", lines}, {"problem", problem}};
  r.settle(t, askOne);
  return {{"lines", lines}};
}

json controlCommit(const json& req) {
  std::lock_guard lk(commitMu);
  double timeout = num(req, "timeout");
  if (boolean(req, "dry")) return commit(true, timeout);
  // The watch would echo every step back to the helper mid-replay; what it saw goes out after.
  holdWatch(true);
  json r = commit(false, timeout);
  holdWatch(false);
  return r;
}

int commitMain(int argc, char** argv, const char* usage) {
  std::string control = "/run/vorn-host.sock";
  int64_t timeout = 60;
  bool dry = false;
  std::vector<flagDef> more = {{"dry-run", "print what would be done, change nothing", nullptr, nullptr, &dry}};
  if (int code = clientFlags("commit", argc, argv, usage, control, timeout, more); code >= 0) return code;
  json r;
  if (int code = controlCall(control, {{"op", "commit"}, {"dry", dry}, {"timeout", timeout}}, r)) return code;
  for (const json& l : list(r, "lines"))
    if (l.is_string()) printf("%s\n", l.get_ref<const std::string&>().c_str());
  if (std::string problem = str(r, "problem"); !problem.empty()) {
    fflush(stdout);
    fprintf(stderr, "vorn-host: commit stopped at %s\n", problem.c_str());
    return 1;
  }
  if (dry) printf("dry run: nothing changed\n");
  else printScratch(object(r, "scratch"));
  return 0;
}

}  // namespace vorn
