// Watches BASE_DIR with inotify and pushes "inval" for changes made behind the helpers' backs:
// "paths" for contents and attributes, "entries" for names that came, went or moved.
#include "host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rpc.h"

namespace vorn {

namespace {

// Watches are added through the descriptor of a directory opened below BASE_DIR without
// following links, so a link put in a directory's place never moves a watch outside.
constexpr uint32_t watchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

int ifd = -1;
// Request threads add watches and the watch thread takes events: both under watchMu.
std::mutex watchMu;
std::unordered_map<int, std::string> dirOfWatch;   // watch descriptor -> base path
std::map<std::string, int, std::less<>> watchOfDir;   // base path -> watch descriptor
std::atomic<bool> warned{false};
std::atomic<bool> allWatched{false};   // a walk has watched every directory there was
std::mutex walkMu;                     // one whole walk at a time

// Odd while events are being taken; raised before and after each batch is read.
std::atomic<uint64_t> changes{2};
std::atomic<bool> whole{true};   // no directory was left unwatched for want of a watch
std::atomic<int> holds{0};       // while above 0 changes are gathered, not pushed

// Watches the open directory dir, at path below BASE_DIR; false if it can't.
bool addWatch(int dir, const std::string& path) {
  std::string self = "/proc/self/fd/" + std::to_string(dir);
  int wd = ::inotify_add_watch(ifd, self.c_str(), watchMask);
  if (wd < 0) {
    whole = false;
    if (!warned.exchange(true)) {
      fprintf(stderr, "vorn-host: can't watch all of %s (%s)%s\n", hostCfg.base.c_str(), strerror(errno),
              errno == ENOSPC || errno == ENOMEM ? "; raise fs.inotify.max_user_watches"
              : errno == ENOENT                  ? "; watches are added through /proc, which is missing"
                                                 : "");
    }
    return false;
  }
  std::lock_guard lk(watchMu);
  dirOfWatch[wd] = path;   // a directory watched already just gets its new path
  watchOfDir[path] = wd;
  return true;
}

// Watches dir and every directory below it.
void watchTree(const std::string& top) {
  std::deque<std::string> dirs{top};
  while (!dirs.empty()) {
    std::string d = std::move(dirs.front());
    dirs.pop_front();
    ufd dir;
    if (int err = openBaseDir(d, dir)) {
      if (err != ENOENT && err != ENOTDIR) whole = false;   // else gone, which its parent saw
      continue;
    }
    if (!addWatch(dir.get(), d)) continue;
    int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* h = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!h) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(h)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct statx sx;
        isDir = statAt(dir.get(), std::string(n), sx) == 0 && S_ISDIR(sx.stx_mode);
      }
      if (isDir) dirs.push_back(joinPath(d, n));
    }
    ::closedir(h);
  }
}

// Forgets the paths at and below a directory that went or moved: a directory that comes there
// later is watched afresh. Its watches stay, and one that moved gets its new path from watchTree.
void forgetBelow(const std::string& dir) {
  std::lock_guard lk(watchMu);
  auto it = watchOfDir.lower_bound(dir);
  while (it != watchOfDir.end() && it->first.compare(0, dir.size(), dir) == 0 &&
         (it->first.size() == dir.size() || it->first[dir.size()] == '/'))
    it = watchOfDir.erase(it);
}

struct batch {
  std::set<std::string> paths, entries;
  bool reset = false;
  bool empty() const { return paths.empty() && entries.empty() && !reset; }
};

void flush(batch& b) {
  if (b.empty()) return;
  json m = {{"push", "inval"}};
  if (b.reset) m["reset"] = true;
  if (!b.paths.empty()) m["paths"] = b.paths;
  if (!b.entries.empty()) m["entries"] = b.entries;
  pushAll(m);
  b = batch();
}

void take(const inotify_event& e, batch& b) {
  if (e.mask & IN_Q_OVERFLOW) {
    b.reset = true;
    return;
  }
  std::string dir;
  {
    std::lock_guard lk(watchMu);
    auto it = dirOfWatch.find(e.wd);
    if (it == dirOfWatch.end()) return;
    if (e.mask & IN_IGNORED) {
      auto at = watchOfDir.find(it->second);
      if (at != watchOfDir.end() && at->second == e.wd) watchOfDir.erase(at);
      dirOfWatch.erase(it);
      return;
    }
    dir = it->second;
  }
  std::string name = e.len ? std::string(e.name) : std::string();
  std::string p = name.empty() ? dir : joinPath(dir, name);
  if (e.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
    if (!name.empty()) b.entries.insert(p);
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_DELETE | IN_MOVED_FROM))) forgetBelow(p);
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO))) watchTree(p);
  } else if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
    b.paths.insert(p);
  }
}

void watchLoop() {
  std::vector<char> buf(1 << 16);
  batch b;
  for (;;) {
    // Events that arrive together go out as one push; a quiet 20 ms ends a batch.
    pollfd p{ifd, POLLIN, 0};
    int r = ::poll(&p, 1, b.empty() ? -1 : 20);
    if (r < 0 && errno == EINTR) continue;
    bool held = holds > 0;
    if (held && b.paths.size() + b.entries.size() > 100000) {   // past counting: drop everything
      b = batch();
      b.reset = true;
    }
    try {
      if (!held && (r == 0 || b.paths.size() + b.entries.size() > 1000)) flush(b);
    } catch (const std::exception&) {
      // Out of memory: the batch goes out on a later round.
    }
    if (r <= 0) continue;
    changes++;
    ssize_t n = ::read(ifd, buf.data(), buf.size());
    try {
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
        take(*e, b);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    } catch (const std::exception&) {
      // Out of memory mid-batch: the helpers drop everything rather than miss a change, and
      // directories may have gone unwatched.
      whole = false;
      b = batch();
      b.reset = true;
    }
    changes++;
  }
}

}  // namespace

void startWatch() {
  ifd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) {
    fprintf(stderr, "vorn-host: no inotify (%s); changes under %s are not pushed\n", strerror(errno),
            hostCfg.base.c_str());
    return;
  }
  // Directories are watched as they are first read (watchUpTo), not all at the start: a walk of
  // a large tree would compete with the helper's first requests for the disk, and most of a tree
  // is never read.
  try {
    std::thread(watchLoop).detach();
  } catch (const std::system_error&) {
    fprintf(stderr, "vorn-host: no thread for the watch; changes under %s are not pushed\n", hostCfg.base.c_str());
  }
}

void holdWatch(bool on) { holds += on ? 1 : -1; }

void watchUpTo(const std::string& dir, int fd) {
  if (ifd < 0 || !validBasePath(dir)) return;
  // Top down from the lowest one watched: a directory is watched only after the one above it,
  // so the first watched one stands for all above it.
  std::vector<std::string> chain;
  {
    std::lock_guard lk(watchMu);
    for (std::string d = dir; !watchOfDir.count(d); d = dirOf(d)) {
      chain.push_back(d);
      if (d == "/") break;
    }
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    ufd opened;
    bool given = fd >= 0 && it == chain.rend() - 1;   // dir itself, open already
    if (!given && openBaseDir(*it, opened)) return;   // nothing below it can be read
    if (!addWatch(given ? fd : opened.get(), *it)) return;
  }
}

void watchAll() {
  if (ifd < 0 || allWatched) return;
  std::lock_guard lk(walkMu);
  if (allWatched) return;
  try {
    watchTree("/");
  } catch (const std::exception&) {
    whole = false;   // out of memory: part of the tree goes unwatched
    return;
  }
  allWatched = true;
}

uint64_t quietToken() {
  if (ifd < 0 || !whole || !allWatched) return 0;
  uint64_t before = changes.load();
  int queued = 0;
  if (::ioctl(ifd, FIONREAD, &queued) < 0 || queued > 0) return 0;
  uint64_t after = changes.load();
  return before == after && before % 2 == 0 ? before : 0;
}

}  // namespace vorn
