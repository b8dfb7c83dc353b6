// Kernel-cache invalidation for changes the kernel did not make itself.
//
// Why a notification cannot deadlock against a request in flight: the kernel serves an entry
// notification under the directory's inode lock, and a request on that directory (create,
// rename, unlink, ...) holds that lock until its handler replies. A notification may therefore
// wait for a handler, but no handler ever waits for a notification: handlers never send one
// (they come only from Vorn's pushes, Vorn's operations and the shims, each on a task of its
// own), and they are sent holding no lock at all. nodes.mu is released before each one, and
// callers must not hold overlay.mu (touchSets are sent after the operation's last overlay call),
// so the handler in flight runs to its reply, the kernel lets go of the directory, and the
// notification goes through. The one a handler does send, dropListing from a directory read,
// is an inode notification: the kernel serves those under no inode lock.
#include <atomic>
#include <mutex>
#include <thread>

#include "nodes.h"
#include "nodes_in.h"
#include "overlay.h"

namespace vorn {

namespace {

std::atomic<fuse_session*> session{nullptr};   // pushes may arrive before the mount is up
std::atomic<uint64_t> epoch{1};
std::mutex notifierMu;
notifier* testNotifier = nullptr;   // under notifierMu

notifier* recorder() {
  std::lock_guard lk(notifierMu);
  return testNotifier;
}

void invalInode(uint64_t ino) {
  epoch.fetch_add(1);
  if (notifier* n = recorder()) return n->invalInode(ino);
  if (fuse_session* se = session.load()) (void)fuse_lowlevel_notify_inval_inode(se, ino, 0, 0);
}

void invalEntry(uint64_t parent, const std::string& name) {
  epoch.fetch_add(1);
  if (notifier* n = recorder()) return n->invalEntry(parent, name);
  if (fuse_session* se = session.load())
    (void)fuse_lowlevel_notify_inval_entry(se, parent, name.data(), name.size());
}

}  // namespace

void dropListing(uint64_t ino) {
  if (notifier* n = recorder()) return n->invalInode(ino);
  if (fuse_session* se = session.load()) (void)fuse_lowlevel_notify_inval_inode(se, ino, 0, 0);
}

void setSession(fuse_session* se) {
  session = se;
  setKernelCaches({touchedNow, touched});
}

int sessionFd() {
  fuse_session* se = session.load();
  return se ? fuse_session_fd(se) : -1;
}

uint64_t cacheEpoch() { return epoch.load(); }

void setNotifier(notifier* n) {
  {
    std::lock_guard lk(notifierMu);
    testNotifier = n;
  }
  setKernelCaches({touchedNow, touched});
}

uint64_t inodeAt(std::string_view path) {
  if (path == "/") return FUSE_ROOT_ID;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  uint64_t ino = FUSE_ROOT_ID;
  for (;;) {
    size_t slash = path.find('/');
    ino = kidOf(ino, path.substr(0, slash));   // an empty component names nothing
    if (!ino || slash == std::string_view::npos) return ino;
    path.remove_prefix(slash + 1);
  }
}

void touchedNow(const std::vector<std::string>& paths, const std::vector<std::string>& entries) {
  for (const auto& p : paths) {
    if (uint64_t ino = inodeAt(p)) invalInode(ino);
  }
  for (const auto& e : entries) {
    size_t slash = e.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = e.substr(slash + 1);
    uint64_t dir = inodeAt(slash == 0 ? std::string_view("/") : std::string_view(e).substr(0, slash));
    // Sent for names the kernel holds no node for as well: it may hold them as absent.
    if (dir) invalEntry(dir, name);
  }
}

void touched(std::vector<std::string> paths, std::vector<std::string> entries) {
  std::thread([paths = std::move(paths), entries = std::move(entries)] { touchedNow(paths, entries); }).detach();
}

void dropTop() {
  for (const auto& name : kidNames(FUSE_ROOT_ID)) invalEntry(FUSE_ROOT_ID, name);
  invalInode(FUSE_ROOT_ID);
  // Dropping the names leaves a directory something still holds (a working directory, an open
  // one) in the kernel, with the listing it kept.
  for (uint64_t ino : dirInos())
    if (ino != FUSE_ROOT_ID) invalInode(ino);
}

}  // namespace vorn
