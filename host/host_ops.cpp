// The requests a helper sends about the base tree.
#include "host.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <random>
#include <thread>
#include <unordered_map>

#include "rpc.h"

namespace vorn {

namespace {

json fail(int err) { return {{"err", errName(err)}}; }

// Last known path of each key: "where" checks it first and walks the tree only when it is stale.
// After a whole walk, while the watch has seen nothing since, a key missing from it is gone.
struct {
  std::mutex mu;
  std::unordered_map<std::string, std::string> paths;   // under mu
  uint64_t wholeAt = 0;                                 // under mu: quietToken of the last whole walk
} keyIndex;

constexpr size_t maxKeys = 1000000;
// A request names at most maxPaths paths (a helper sends 512); a reply's attachment stops
// growing past maxReplyBytes, and what did not fit is reported failed.
constexpr size_t maxPaths = 4096;
constexpr size_t maxReplyBytes = 256 << 20;

void rememberKeys(const std::vector<std::pair<std::string, std::string>>& kp) {
  std::lock_guard lk(keyIndex.mu);
  if (keyIndex.paths.size() + kp.size() > maxKeys) {
    keyIndex.paths.clear();
    keyIndex.wholeAt = 0;
  }
  for (auto& [k, p] : kp) keyIndex.paths[k] = p;
}

// Whole walks for "where" run one at a time, and a request that waited for a complete walk
// begun after it came takes that walk's answer: however many unknown keys come at once, they
// cost one walk of BASE_DIR at a time, not one each.
struct {
  std::mutex mu;        // held for a whole walk
  std::atomic<uint64_t> started{0};
  uint64_t completeAt = 0;   // under mu: the number of the last walk that saw every entry
} walks;

int statPath(std::string_view path, struct statx& sx) {
  ufd dir;
  std::string name;
  if (int err = openParent(path, dir, name)) return err;
  return statAt(dir.get(), name, sx);
}

// The names in a directory, sorted, without "." and ".."; watched first if watch is set.
int readNames(std::string_view path, ufd& dir, std::vector<std::string>& names, bool watch = false) {
  if (int err = openBaseDir(path, dir)) return err;
  if (watch) watchUpTo(std::string(path), dir.get());
  int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err) return err;
  std::sort(names.begin(), names.end());
  return 0;
}

// The binary listing of one directory.
int listingOf(const std::string& path, std::string& out) {
  ufd dir;
  std::vector<std::string> names;
  if (int err = readNames(path, dir, names, true)) return err;
  std::vector<std::pair<std::string, std::string>> kp;
  kp.reserve(names.size());
  size_t i = 0;
  for (const std::string& n : names) {
    struct statx sx;
    if (statAt(dir.get(), n, sx)) continue;   // gone since it was read
    listEntry e;
    e.name = n;
    std::string p = joinPath(path, n);
    e.a = attrFrom(p, sx);
    kp.emplace_back(e.a.key, p);
    i++;
    if (hostCfg.bareEvery > 0 && i % static_cast<uint64_t>(hostCfg.bareEvery) == 0) {
      attr bare;
      bare.kind = e.a.kind;
      bare.sealed = e.a.sealed;
      bare.pkg = e.a.pkg;
      bare.fixed = e.a.fixed;
      e.a = bare;
    }
    appendListEntry(out, e);
    if (out.size() > maxReplyBytes) return EFBIG;
  }
  rememberKeys(kp);
  return 0;
}

// Lists many directories on a few threads: a cold listing waits on the disk for every entry's
// inode, and several directories read at once keep more of those reads in flight. Once the
// listings made so far pass maxReplyBytes, the rest fail with EFBIG.
void listAll(const std::vector<const std::string*>& dirs, std::vector<std::string>& outs, std::vector<int>& errs) {
  constexpr size_t listThreads = 4;
  std::atomic<size_t> next{0};
  std::atomic<size_t> bytes{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < dirs.size();) {
      if (bytes.load() > maxReplyBytes) {
        errs[i] = EFBIG;
        continue;
      }
      errs[i] = listingOf(*dirs[i], outs[i]);
      bytes += outs[i].size();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(listThreads, dirs.size()); t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;   // at the system's thread limit: the threads there are do it all
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// Breadth first below start (not start itself), links not followed; visit gives true to stop.
// Directories that can't be read are passed over.
template <typename Visit>
bool walk(const std::string& start, Visit visit) {
  std::deque<std::string> dirs{start};
  while (!dirs.empty()) {
    std::string d = std::move(dirs.front());
    dirs.pop_front();
    ufd dir;
    std::vector<std::string> names;
    if (readNames(d, dir, names)) continue;
    for (const std::string& n : names) {
      struct statx sx;
      if (statAt(dir.get(), n, sx)) continue;
      std::string p = joinPath(d, n);
      if (visit(p, sx)) return true;
      if (S_ISDIR(sx.stx_mode)) dirs.push_back(std::move(p));
    }
  }
  return false;
}

json stat1(const std::string& p) {
  watchUpTo(dirOf(p));
  struct statx sx;
  if (int err = statPath(p, sx)) return fail(err);
  attr a = attrFrom(p, sx);
  rememberKeys({{a.key, p}});
  return attrJson(a);
}

json where(const std::string& key) {
  watchAll();
  uint64_t token = quietToken();   // before anything is looked at
  std::string known;
  bool trusted = false;
  {
    std::lock_guard lk(keyIndex.mu);
    auto it = keyIndex.paths.find(key);
    if (it != keyIndex.paths.end()) known = it->second;
    trusted = token != 0 && keyIndex.wholeAt == token;
  }
  struct statx sx;
  if (!known.empty() && statPath(known, sx) == 0 && keyOf(sx) == key) return {{"p", known}};
  struct statx root;
  if (statPath("/", root) == 0 && keyOf(root) == key) return {{"p", "/"}};
  if (trusted) return {{"p", ""}};   // the index is the whole tree as it stands
  uint64_t before = walks.started.load();
  std::lock_guard wl(walks.mu);
  if (walks.completeAt > before) {
    std::lock_guard lk(keyIndex.mu);
    auto it = keyIndex.paths.find(key);
    return {{"p", it == keyIndex.paths.end() ? std::string() : it->second}};
  }
  uint64_t mine = ++walks.started;
  // The whole tree, every key remembered, so that later misses can be answered at once.
  std::string found;
  std::vector<std::pair<std::string, std::string>> seen;
  bool complete = true;
  walk("/", [&](const std::string& p, const struct statx& s) {
    std::string k = keyOf(s);
    if (k == key) found = p;
    if (seen.size() < maxKeys / 2) seen.emplace_back(std::move(k), p);
    else complete = false;
    return false;
  });
  if (!complete) {
    rememberKeys(seen);
    return {{"p", found}};
  }
  // Keys of entries gone since are dropped with the old index.
  std::unordered_map<std::string, std::string> fresh(seen.begin(), seen.end());
  std::lock_guard lk(keyIndex.mu);
  keyIndex.paths.swap(fresh);
  keyIndex.wholeAt = token != 0 && quietToken() == token ? token : 0;
  walks.completeAt = mine;
  return {{"p", found}};
}

// Entries of a fixed directory count as sealed: the helper lets none of them go either.
bool sealedWithin(const std::string& dir) {
  if (!anyRule(false)) return false;
  std::string lastDir;
  bool fixedDir = false;
  return walk(dir, [&](const std::string& p, const struct statx&) {
    if (std::string d = dirOf(p); d != lastDir) {
      fixedDir = rulesFor(d).fixed;
      lastDir = std::move(d);
    }
    return fixedDir || rulesFor(p).sealed;
  });
}

int openFile(const std::string& p, ufd& fd, struct stat& st) {
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return err;
  if (name == ".") return EISDIR;
  int f = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return errno == ELOOP ? EINVAL : errno;
  fd.reset(f);
  if (::fstat(fd.get(), &st) < 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;   // devices and pipes are never handed out
  return 0;
}

std::string freshName() {
  static std::atomic<uint64_t> n{0};
  static const uint64_t salt = std::random_device{}();
  char buf[64];
  snprintf(buf, sizeof buf, "%x-%llx-%llu", static_cast<unsigned>(::getpid()),
           static_cast<unsigned long long>(salt & 0xffffffffffff), static_cast<unsigned long long>(++n));
  return buf;
}

// The clone's name: unique, and ending in the file's own name where that fits.
std::string cloneName(const std::string& p) {
  std::string name = freshName() + "-" + nameOf(p);
  if (name.size() > 255) name.resize(255);
  return name;
}

json clone(const std::string& p) {
  ufd src;
  struct stat st;
  if (int err = openFile(p, src, st)) return fail(err);
  // The guest writes the share too: the directory is taken only as a real one, and the file
  // is made new inside it, never through whatever stands there.
  ufd dir;
  if (int err = scratchDirs("clones", dir)) return fail(err);
  std::string name = cloneName(p);
  std::string to = hostCfg.scratch + "/clones/" + name;
  noteClone(to);   // before it exists, so no gc takes it before the helper records it
  ufd dst(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   (st.st_mode & 0777) | 0600));
  if (dst.get() < 0) return fail(errno);
  // Shared extents where the file system has them, else a copy inside the kernel.
  bool shared = st.st_size > 0 && ::ioctl(dst.get(), FICLONE, src.get()) == 0;
  if (shared) {
    (void)::lseek(src.get(), st.st_size, SEEK_SET);
    (void)::lseek(dst.get(), st.st_size, SEEK_SET);
  }
  for (off_t left = shared ? 0 : st.st_size; left > 0;) {
    ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
      n = ::sendfile(dst.get(), src.get(), nullptr, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {   // a full scratch share among others: the copy is no copy
      int err = errno;
      ::unlinkat(dir.get(), name.c_str(), 0);
      return fail(err);
    }
    if (n == 0) break;   // the file shrank meanwhile; what was there is copied
    left -= n;
  }
  // Whatever grew past the size seen at the start.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlinkat(dir.get(), name.c_str(), 0);
      return fail(err);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst.get(), buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::unlinkat(dir.get(), name.c_str(), 0);
        return fail(err);
      }
      off += w;
    }
  }
  if (::close(dst.release()) < 0) {
    int err = errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    return fail(err);
  }
  return {{"backing", to}};
}

bool pathArg(const json& req, const char* key, std::string& p) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) return false;
  p = it->get<std::string>();
  return true;
}

bool pathsArg(const json& req, std::vector<std::string>& ps) {
  auto it = req.find("ps");
  if (it == req.end() || !it->is_array() || it->size() > maxPaths) return false;
  for (const json& e : *it) {
    if (!e.is_string()) return false;
    ps.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

void rememberKey(const std::string& key, const std::string& path) { rememberKeys({{key, path}}); }

json hostHandle(const std::string& op, const json& req, std::string& bin) {
  std::string p;
  std::vector<std::string> ps;
  // Listings hold every entry a readdir saw, and only the watch tells the helper of a name
  // that comes later; a backing path is the base file itself.
  if (op == "state")
    return {{"links", hostCfg.links}, {"complete", hostCfg.complete && hostCfg.watch}, {"direct", hostCfg.direct}};
  if (op == "stat") {
    if (!pathArg(req, "p", p)) return fail(EINVAL);
    return stat1(p);
  }
  if (op == "stats") {
    if (!pathsArg(req, ps)) return fail(EINVAL);
    json rs = json::array();
    for (const std::string& q : ps) rs.push_back(stat1(q));
    return {{"rs", std::move(rs)}};
  }
  if (op == "list") {
    if (!pathArg(req, "p", p)) return fail(EINVAL);
    if (int err = listingOf(p, bin)) {
      bin.clear();
      return fail(err);
    }
    return {{"bin", bin.size()}};
  }
  if (op == "lists") {
    if (!pathsArg(req, ps)) return fail(EINVAL);
    std::vector<const std::string*> dirs;
    std::set<std::string_view> done;   // a directory named twice is listed once
    for (const std::string& q : ps)
      if (done.insert(q).second) dirs.push_back(&q);
    std::vector<std::string> outs(dirs.size());
    std::vector<int> errs(dirs.size(), 0);
    listAll(dirs, outs, errs);
    for (size_t i = 0; i < dirs.size(); i++) {
      bool fits = !errs[i] && bin.size() <= maxReplyBytes;
      appendListingBlock(bin, *dirs[i], fits ? 0 : 1, fits ? std::string_view(outs[i]) : std::string_view());
      std::string().swap(outs[i]);
    }
    return {{"bin", bin.size()}, {"multi", true}};
  }
  if (op == "open") {
    if (!pathArg(req, "p", p)) return fail(EINVAL);
    watchUpTo(dirOf(p));
    ufd fd;
    struct stat st;
    if (int err = openFile(p, fd, st)) return fail(err);
    return {{"backing", backingOf(p)}};
  }
  if (op == "readlink") {
    if (!pathArg(req, "p", p)) return fail(EINVAL);
    watchUpTo(dirOf(p));
    ufd dir;
    std::string name;
    if (int err = openParent(p, dir, name)) return fail(err);
    char buf[4097];
    ssize_t n = ::readlinkat(dir.get(), name == "." ? "" : name.c_str(), buf, sizeof buf - 1);
    if (n < 0) return fail(errno == ENOENT && name == "." ? EINVAL : errno);
    return {{"target", std::string(buf, static_cast<size_t>(n))}};
  }
  if (op == "clone") {
    if (!pathArg(req, "p", p)) return fail(EINVAL);
    return clone(p);
  }
  if (op == "where") {
    std::string k;
    if (!pathArg(req, "k", k)) return fail(EINVAL);
    return where(k);
  }
  if (op == "sealedwithin") {
    if (!pathsArg(req, ps)) return fail(EINVAL);
    for (const std::string& q : ps)
      if (!validBasePath(q)) return fail(EINVAL);
    json rs = json::array();
    std::map<std::string_view, bool> seen;   // each directory walked once
    for (const std::string& q : ps) {
      auto [it, fresh] = seen.try_emplace(q, false);
      if (fresh) it->second = sealedWithin(q);
      rs.push_back(it->second);
    }
    return {{"rs", std::move(rs)}};
  }
  if (op == "command") return runCommand(req);
  return fail(ENOTSUP);
}

}  // namespace vorn
