#pragma once
// The FUSE node layer: the inode table over the low-level API, the operations table, and the
// kernel-cache invalidations that the host's pushes and operations send, and the pushes themselves.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuse_lowlevel.h>

#include "rpc.h"

namespace vorn {

const fuse_lowlevel_ops& fuseOps();
// The mounted session, for kernel notifications; set before the request loops start.
void setSession(fuse_session* se);
int sessionFd();   // its device descriptor, -1 before
// Serves the session's requests until it is unmounted.
void serveRequests(fuse_session* se);

// Inode numbers: the counter's value after an atomic increment; never reused.
extern std::atomic<uint64_t> nextIno;
constexpr uint64_t firstIno = uint64_t(1) << 40;
// The inode number shown for a node: the base's own number where Vorn gives one (base), so that
// it stays the same across forgets and mounts, else the node id. A base number that could equal
// a node id (the root's, or one in the counter's range) is moved out of their way by the top bit.
constexpr uint64_t shownIno(uint64_t base, uint64_t node) {
  if (!base) return node;
  if (base == FUSE_ROOT_ID || (base >= firstIno && base < 2 * firstIno)) return base | (uint64_t(1) << 63);
  return base;
}

// The inode table. Node id and inode number are the same; the root is FUSE_ROOT_ID. Every
// operation takes nodes.mu, a leaf lock. An id the table lacks is stale, never a crash.

// Registers the child the kernel is being told of, counting one lookup: the known child when it
// has the same type bits, else a new number (a child of another type is detached). 0 when the
// parent is unknown or has no path.
uint64_t remember(uint64_t parent, const std::string& name, uint32_t type);
// Drops n lookups; a node leaves the table at zero lookups with no named children.
void forget(uint64_t ino, uint64_t n);
// The node's path ("/" for the root); false when unknown or detached.
bool pathOf(uint64_t ino, std::string& path);
// The path of name inside the directory node; false when the directory has no path.
bool childPathOf(uint64_t parent, std::string_view name, std::string& path);
// The number the kernel knows for name in the directory, with its type bits; 0 when none.
uint64_t kidOf(uint64_t parent, std::string_view name, uint32_t* type = nullptr);
std::vector<std::string> kidNames(uint64_t dir);   // the names the kernel knows in dir
// Mirrors a successful unlink or rmdir: the child keeps its number until forgotten, without path.
void unlinked(uint64_t parent, const std::string& name);
// Mirrors a successful rename (RENAME_EXCHANGE swaps; a replaced target is detached).
void renamed(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
             unsigned flags);
size_t nodeCount();   // nodes in the table, the root included
void resetNodes();    // tests only: back to the bare root

// Kernel-cache invalidation, by overlay path. Callers hold no lock of their own: see
// nodes_inval.cpp for why that keeps notifications from deadlocking.
uint64_t inodeAt(std::string_view path);   // the node the kernel knows for a path, or 0
// Raised before every notification: file data the kernel cached before a raise may be stale.
uint64_t cacheEpoch();
void touchedNow(const std::vector<std::string>& paths, const std::vector<std::string>& entries);
void touched(std::vector<std::string> paths, std::vector<std::string> entries);   // on a new task
void dropTop();

// Entry point for Vorn's pushes ("ask" and "inval"), the channel's pushFn in mount mode; runs on
// a task of its own per push.
void push(const std::string& kind, msg m);

// Where notifications go; the session by default. Tests record them instead.
struct notifier {
  virtual ~notifier() = default;
  virtual void invalInode(uint64_t ino) = 0;
  virtual void invalEntry(uint64_t parent, const std::string& name) = 0;
};
void setNotifier(notifier* n);   // null restores the session

}  // namespace vorn
