// vorn-host commit and gc: the helper's edit list replayed onto BASE_DIR, and the scratch share
// cleared of files that back nothing.
#include "host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "overlay.h"
#include "rpc.h"

namespace vorn {

namespace {

std::mutex runMu;   // one commit or gc at a time

// Clones handed out that no answer has named yet: the helper may not have recorded them, so
// they are kept until an answer names them or they are old enough to be strays.
struct {
  std::mutex mu;
  std::unordered_map<std::string, double> fresh;   // under mu: file name -> when handed out
} clones;

constexpr double strayClone = 600;
constexpr const char* journalName = ".vorn-commit";   // in the scratch share
constexpr const char* markName = ".vorn-gc-mark";

std::string lastName(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// The local file a "copy" names. Copies are relative to the scratch share; a whole path is
// taken only inside it, and nothing may climb out.
bool copyPath(const std::string& copy, std::string& path) {
  std::string pre = hostCfg.scratch + "/";
  std::string rel = copy.starts_with(pre) ? copy.substr(pre.size()) : copy;
  if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string::npos) return false;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string_view c(rel.data() + i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  path = pre + rel;
  return true;
}

// One name within a directory, as the records give it.
bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.size() <= 255 && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// Contents come from the guest while the host writes as itself: a file never gets the
// set-user or set-group bit from a replay.
uint32_t fileBits(uint32_t mode) { return mode & 07777 & ~static_cast<uint32_t>(S_ISUID | S_ISGID); }

int statBase(const std::string& p, struct statx& sx) {
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return err;
  return statAt(dir.get(), name, sx);
}

std::string errText(int err) { return strerror(err); }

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
  time_t s = static_cast<time_t>(t);
  struct tm tm;
  char buf[48];
  if (!::gmtime_r(&s, &tm) || !::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm)) return std::to_string(t);
  return buf;
}

// Keys of files replaced by a commit that did not finish, so that a later one knows them by
// their new keys. Lines of {"k": old key, "now": new key}.
std::string journalPath() { return hostCfg.scratch + "/" + journalName; }

std::unordered_map<std::string, std::string> loadJournal() {
  std::unordered_map<std::string, std::string> out;
  std::string text;
  ufd fd(::open(journalPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) break;   // a line cut short by a crash
    json j = decodeLine(std::string_view(text).substr(i, nl - i));
    if (!j.is_discarded() && !str(j, "k").empty()) out[str(j, "k")] = str(j, "now");
    i = nl + 1;
  }
  return out;
}

int journal(const std::string& key, const std::string& now) {
  ufd fd(::open(journalPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  std::string line = encode(json{{"k", key}, {"now", now}}) + "\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return errno ? errno : EIO;
  if (::fdatasync(fd.get()) < 0) return errno;
  return 0;
}

// One replay of an edit list. Entries are found by key wherever they are now; new directories
// by the key they got when made. Entries in the way of a new name that are themselves on their
// way out (moved later, or removed) are set aside under a hidden name beside it.
class replay {
 public:
  replay(bool dry, json& lines) : dry_(dry), lines_(lines) {}

  // "" when every record applied, else what stopped it.
  std::string run(const json& e, const json& t) {
    json recs = list(e, "edits"), moves = list(e, "moves");
    aliases_ = loadJournal();
    for (const json& m : list(t, "made"))
      if (m.is_array() && m.size() >= 3 && m[2].is_string() && !m[2].get<std::string>().empty())
        madeCopies_.insert(lastName(m[2].get<std::string>()));
    for (const json& r : recs)
      if (str(r, "e") == "remove") going_.insert(str(r, "k"));
    for (const json& m : moves)
      if (m.is_array() && !m.empty() && m[0].is_string()) going_.insert(m[0].get<std::string>());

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
        problem_ = "record " + std::to_string(i) + " " + encode(recs[i]) + ": unknown kind of record";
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
  // the records do not carry.
  void settle(const json& t, const std::function<json(const json&)>& askOne) {
    for (const json& m : list(t, "made")) {
      if (!m.is_array() || m.size() < 2 || !m[0].is_string() || !m[1].is_string()) continue;
      std::string p = m[0].get<std::string>(), kind = m[1].get<std::string>();
      if (kind == "dir") continue;
      json r = askOne({{"op", "stat"}, {"p", p}});
      if (!str(r, "err").empty() || !r.is_object()) continue;
      struct statx sx;
      ufd dir;
      std::string name;
      if (openParent(p, dir, name) || statAt(dir.get(), name, sx)) continue;
      bool link = kind == "link";
      uint32_t mode = fileBits(static_cast<uint32_t>(num(r, "mode")));
      if (!link && mode != (sx.stx_mode & 07777u)) {
        say("mode " + p + " " + octalText(mode));
        if (!dry_) (void)::fchmodat(dir.get(), name.c_str(), mode, 0);
      }
      // Times travel as floating-point seconds: closer than a microsecond is the same time.
      timespec want = timeOf(num(r, "mtime"));
      int64_t diff = (want.tv_sec - sx.stx_mtime.tv_sec) * 1000000000LL + want.tv_nsec - sx.stx_mtime.tv_nsec;
      if (diff > 1000 || diff < -1000) {
        timespec ts[2] = {{0, UTIME_OMIT}, want};
        if (!dry_) (void)::utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      }
      json names = askOne({{"op", "listxattr"}, {"p", p}});
      for (const std::string& x : strs(names, "names")) {
        if (!x.starts_with("user.")) continue;
        json v = askOne({{"op", "getxattr"}, {"p", p}, {"name", x}});
        if (!str(v, "err").empty()) continue;
        say("xattr " + p + " " + x);
        if (dry_ || link) continue;   // the kernel keeps no user attributes on links
        std::string value = str(v, "value");
        ufd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (f.get() >= 0) (void)::fsetxattr(f.get(), x.c_str(), value.data(), value.size(), 0);
      }
    }
  }

  // Each local file read, with what told it apart when it was read.
  const std::map<std::string, std::tuple<int64_t, int64_t, int64_t>>& copiesRead() const { return copies_; }

 private:
  template <typename Fn>
  bool step(size_t i, const json& rec, Fn fn, const char* what = "record") {
    std::string why = fn();
    if (why.empty()) return true;
    problem_ = std::string(what) + " " + std::to_string(i) + " " + encode(rec) + ": " + why;
    return false;
  }

  void say(std::string line) { lines_.push_back(std::move(line)); }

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
    if (path.empty()) return ENOENT;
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

  // The paths known below from now stand below to.
  void moved(const std::string& from, const std::string& to) {
    auto rebase = [&](std::string& p) {
      if (p == from) p = to;
      else if (p.starts_with(from + "/")) p = to + p.substr(from.size());
    };
    for (auto& [k, p] : at_) rebase(p);
    for (auto& [t, p] : tpath_) rebase(p);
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
      if (::fchmodat(dir.get(), n.c_str(), 0755, 0) < 0) return p + ": " + errText(errno);
      if (int err = statAt(dir.get(), n, sx)) return p + ": " + errText(err);
    }
    std::string key = keyOf(sx);
    tkey_[t] = key;
    at_[key] = p;
    rememberKey(key, p);
    return "";
  }

  std::string move(const json& m) {
    if (!m.is_array() || m.size() < 4 || !m[0].is_string() || !m[2].is_string() || !m[3].is_string())
      return "not a move";
    std::string key = m[0].get<std::string>(), from, in;
    if (int err = locate(key, from)) return "the entry: " + errText(err);
    if (int err = dirRef(m[2].get<std::string>(), in)) return "its new directory: " + errText(err);
    if (!plainName(m[3].get<std::string>())) return "bad name";
    std::string to = joinPath(in, m[3].get<std::string>());
    if (from == to) return "";   // done before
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
    if (::renameat2(fdir.get(), fname.c_str(), tdir.get(), tname.c_str(), RENAME_NOREPLACE) < 0)
      return from + " -> " + to + ": " + errText(errno);
    moved(from, to);
    at_[key] = to;
    rememberKey(key, to);
    return "";
  }

  // Gives p the contents of src: written under a fresh name beside it and renamed over it, so
  // p never holds half a file. With inherit, the owner and extended attributes of the file p
  // held carry over; oldKey, when given, is journaled against the new file's key before the
  // rename. A file that holds those contents already only gets the copy's mode and time.
  std::string install(const std::string& p, const std::string& src, const uint32_t* mode, bool inherit,
                      const std::string& oldKey) {
    ufd dir;
    std::string name;
    if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
    ufd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) < 0) return src + ": " + errText(errno);
    if (!S_ISREG(st.st_mode)) return src + ": not a regular file";
    copies_[src] = {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    uint32_t bits = fileBits(mode ? *mode : st.st_mode);
    timespec ts[2] = {st.st_atim, st.st_mtim};   // the time the helper showed
    ufd cur(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat cs;
    if (cur.get() >= 0 && ::fstat(cur.get(), &cs) == 0 && S_ISREG(cs.st_mode) && sameContents(cur.get(), in.get())) {
      if ((cs.st_mode & 07777) != bits && ::fchmod(cur.get(), bits) < 0) return p + ": " + errText(errno);
      if (cs.st_mtim.tv_sec != st.st_mtim.tv_sec || cs.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        if (::futimens(cur.get(), ts) < 0) return p + ": " + errText(errno);
      }
      return "";
    }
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
    if (inherit && cur.get() >= 0 && S_ISREG(cs.st_mode)) {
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
      if (int err = journal(oldKey, key)) return fail(err);
      aliases_[oldKey] = key;
    }
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) < 0) return fail(errno);
    at_[key] = p;
    rememberKey(key, p);
    return "";
  }

  std::string contents(const json& r, const std::string& kind) {
    if (kind == "xattrs") return xattrs(r);
    std::string p, src;
    if (kind != "link" && !copyPath(str(r, "copy"), src)) return "the copy is not in the scratch share";
    if (kind == "edit") {
      if (int err = locate(str(r, "k"), p)) return "the entry: " + errText(err);
    } else {
      std::string in;
      if (int err = dirRef(str(r, "in"), in)) return "its directory: " + errText(err);
      if (!plainName(str(r, "name"))) return "bad name";
      p = joinPath(in, str(r, "name"));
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
    if (kind == "link") {
      std::string target = str(r, "target");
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
    bool hasMode = r.contains("mode") && r["mode"].is_number();
    if (hasMode) mode = static_cast<uint32_t>(num(r, "mode")) & 07777;
    // Only a base file edited in place keeps what its old self had; a new file taking an old
    // one's place starts afresh.
    bool inherit = kind == "edit" && !madeCopies_.contains(lastName(src));
    return install(p, src, hasMode ? &mode : nullptr, inherit, kind == "edit" ? str(r, "k") : "");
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
      if (!name.starts_with("user.")) return name + ": only user attributes are replayed";
      if (!value.is_string()) continue;
      say("xattr " + p + " " + name);
      if (dry_) continue;
      ufd dir;
      std::string n;
      if (int err = openParent(p, dir, n)) return p + ": " + errText(err);
      ufd f(::openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (f.get() < 0 && errno == ELOOP) continue;   // the kernel keeps no user attributes on links
      if (f.get() < 0) return p + ": " + errText(errno);
      const std::string& v = value.get_ref<const std::string&>();
      if (::fsetxattr(f.get(), name.c_str(), v.data(), v.size(), 0) < 0) return p + ": " + name + ": " + errText(errno);
    }
    return "";
  }

  std::string remove(const json& r) {
    std::string p;
    if (locate(str(r, "k"), p)) return "";   // gone already
    if (p == "/") return "won't remove the whole tree";
    say("remove " + p);
    if (dry_) return "";
    ufd dir;
    std::string name;
    if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
    if (int err = removeAt(dir.get(), name)) return p + ": " + errText(err);
    return "";
  }

  std::string attrs(const json& r) {
    std::string p;
    if (int err = subject(r, p)) return "the entry: " + errText(err);
    ufd dir;
    std::string name;
    if (!dry_) {
      if (int err = openParent(p, dir, name)) return p + ": " + errText(err);
    }
    const char* n = name == "." ? "." : name.c_str();
    if (r.contains("mode") && r["mode"].is_number()) {
      uint32_t mode = static_cast<uint32_t>(num(r, "mode")) & 07777;
      say("mode " + p + " " + octalText(mode));
      struct statx sx;
      bool link = false;
      if (!dry_ && statAt(dir.get(), name, sx) == 0) {
        link = S_ISLNK(sx.stx_mode);
        if (S_ISREG(sx.stx_mode)) mode = fileBits(mode);
      }
      if (!dry_ && !link && ::fchmodat(dir.get(), n, mode, 0) < 0) return p + ": " + errText(errno);
    }
    if (r.contains("mtime") && r["mtime"].is_number()) {
      say("time " + p + " " + timeText(num(r, "mtime")));
      timespec ts[2] = {{0, UTIME_OMIT}, timeOf(num(r, "mtime"))};
      if (!dry_ && ::utimensat(dir.get(), n, ts, AT_SYMLINK_NOFOLLOW) < 0) return p + ": " + errText(errno);
    }
    return "";
  }

  bool dry_;
  json& lines_;
  std::string problem_;
  std::unordered_map<std::string, std::string> at_;        // key -> path, as last seen or made
  std::unordered_map<std::string, std::string> aliases_;   // old key -> key of its new contents
  std::unordered_map<std::string, std::string> tkey_;      // temporary name -> key of the directory
  std::unordered_map<std::string, std::string> tpath_;     // temporary name -> path (for a dry run)
  std::unordered_set<std::string> going_;                  // keys of entries moved or removed
  std::unordered_set<std::string> madeCopies_;             // names of local files of new files
  std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> copies_;   // size, mtime, ctime in ns
};

json askOne(const json& q, double timeout) {
  json r = askNewest(q, timeout);
  if (!str(r, "err").empty()) return r;
  auto it = r.find("r");
  json a = it == r.end() ? json(nullptr) : *it;
  if (!a.is_object()) return {{"err", "the helper's answer is not an object"}};
  return a;
}

// The local files a table and an edit list name. Names are unique across the share, so a file
// is known by its name whatever path the helper sees the share under. Clones named here are
// recorded by the helper, and need no keeping any more.
std::unordered_set<std::string> namedIn(const json& t, const json& e) {
  std::unordered_set<std::string> used;
  for (const json& x : list(t, "made"))
    if (x.is_array() && x.size() >= 3 && x[2].is_string()) used.insert(lastName(x[2].get<std::string>()));
  for (const json& x : list(t, "edited"))
    if (x.is_array() && x.size() >= 2 && x[1].is_string()) used.insert(lastName(x[1].get<std::string>()));
  for (const json& r : list(e, "edits"))
    if (!str(r, "copy").empty()) used.insert(lastName(str(r, "copy")));
  double at = now();
  std::lock_guard lk(clones.mu);
  std::erase_if(clones.fresh, [&](auto& c) { return used.contains(c.first) || at - c.second > strayClone; });
  return used;
}

bool newFileName(std::string_view n) {
  if (n.size() != 36) return false;
  for (size_t i = 0; i < n.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? n[i] != '-' : !std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  }
  return true;
}

int64_t nsOf(const struct statx_timestamp& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// Removes the scratch files that nothing backs: the helper's new files and the host's clones,
// changed last before the question was asked and named in no answer. Times come from the
// share's own clock (a mark made just before asking), so a file made while the helper answers
// is never older than the question.
json collect(double timeout) {
  std::string mark = hostCfg.scratch + "/" + markName;
  ufd m(::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct statx mx;
  if (m.get() < 0 || ::futimens(m.get(), nullptr) < 0 ||
      ::statx(m.get(), "", AT_EMPTY_PATH, STATX_CTIME, &mx) < 0)
    return {{"err", mark + ": " + errText(errno)}};
  int64_t asked = nsOf(mx.stx_ctime);
  m.reset();
  ::unlink(mark.c_str());

  json t = askOne({{"q", "table"}}, timeout);
  if (!str(t, "err").empty()) return {{"err", "table: " + str(t, "err")}};
  json e = askOne({{"q", "edits"}}, timeout);
  if (!str(e, "err").empty()) return {{"err", "edits: " + str(e, "err")}};
  std::unordered_set<std::string> used = namedIn(t, e), fresh;
  {
    std::lock_guard lk(clones.mu);
    for (auto& [name, when] : clones.fresh) fresh.insert(name);
  }

  uint64_t files = 0, bytes = 0, kept = 0;
  auto sweep = [&](const std::string& dir, bool top) {
    ufd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.get() < 0) return;
    int fd = ::fcntl(d.get(), F_DUPFD_CLOEXEC, 0);
    DIR* h = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!h) {
      if (fd >= 0) ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* x = ::readdir(h)) {
      std::string n = x->d_name;
      if (top ? newFileName(n) : n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(h);
    for (const std::string& n : names) {
      struct statx sx;
      if (statAt(d.get(), n, sx) || !S_ISREG(sx.stx_mode)) continue;
      if (used.contains(n) || fresh.contains(n) || nsOf(sx.stx_mtime) >= asked || nsOf(sx.stx_ctime) >= asked) {
        kept++;
        continue;
      }
      if (::unlinkat(d.get(), n.c_str(), 0) == 0) {
        files++;
        bytes += sx.stx_blocks * 512;
      }
    }
  };
  sweep(hostCfg.scratch, true);
  sweep(hostCfg.scratch + "/clones", false);
  return {{"files", files}, {"bytes", bytes}, {"kept", kept}};
}

json commit(bool dry, double timeout) {
  json lines = json::array();
  json e = askOne({{"q", "edits"}}, timeout);
  if (!str(e, "err").empty()) return {{"err", "edits: " + str(e, "err")}};
  json t = askOne({{"q", "table"}}, timeout);
  if (!str(t, "err").empty()) return {{"err", "table: " + str(t, "err")}};
  namedIn(t, e);
  replay r(dry, lines);
  auto opOn = [&](const json& req) { return askOne({{"q", "op"}, {"req", req}}, timeout); };
  if (std::string problem = r.run(e, t); !problem.empty()) return {{"lines", lines}, {"problem", problem}};
  r.settle(t, opOn);
  if (dry) return {{"lines", lines}};

  // Whatever changed in the overlay meanwhile would be lost by the reset: a changed edit list,
  // or a local file written since it was copied.
  json again = askOne({{"q", "edits"}}, timeout);
  bool changed = again != e;
  for (auto& [path, seen] : r.copiesRead()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0 ||
        seen != std::tuple<int64_t, int64_t, int64_t>{st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                                       st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec})
      changed = true;
  }
  if (changed)
    return {{"lines", lines},
            {"problem", "the overlay changed while the commit ran; it was not reset: commit again"}};
  json reset = askOne({{"q", "reset"}}, timeout);
  if (!str(reset, "err").empty()) return {{"lines", lines}, {"problem", "reset: " + str(reset, "err")}};
  ::unlink(journalPath().c_str());
  json c = collect(timeout);
  if (!str(c, "err").empty()) return {{"lines", lines}, {"problem", "cleaning the scratch share: " + str(c, "err")}};
  return {{"lines", lines}, {"scratch", c}};
}

}  // namespace

void noteClone(const std::string& path) {
  std::lock_guard lk(clones.mu);
  clones.fresh[lastName(path)] = now();
}

json controlCommit(const json& req) {
  std::lock_guard lk(runMu);
  double timeout = num(req, "timeout");
  if (boolean(req, "dry")) return commit(true, timeout);
  // The watch would echo every step back to the helper mid-replay; what it saw goes out after.
  holdWatch(true);
  json r = commit(false, timeout);
  holdWatch(false);
  return r;
}

json controlGc(const json& req) {
  std::lock_guard lk(runMu);
  return collect(num(req, "timeout"));
}

namespace {

std::string sizeText(uint64_t b) {
  char buf[32];
  if (b >= (1u << 20)) snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
  else snprintf(buf, sizeof buf, "%.1f kB", b / 1024.0);
  return buf;
}

void printScratch(const json& c) {
  printf("scratch: removed %llu files (%s), kept %llu\n", static_cast<unsigned long long>(num(c, "files")),
         sizeText(static_cast<uint64_t>(num(c, "bytes"))).c_str(), static_cast<unsigned long long>(num(c, "kept")));
}

}  // namespace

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

int gcMain(int argc, char** argv, const char* usage) {
  std::string control = "/run/vorn-host.sock";
  int64_t timeout = 60;
  if (int code = clientFlags("gc", argc, argv, usage, control, timeout); code >= 0) return code;
  json r;
  if (int code = controlCall(control, {{"op", "gc"}, {"timeout", timeout}}, r)) return code;
  printScratch(r);
  return 0;
}

}  // namespace vorn
