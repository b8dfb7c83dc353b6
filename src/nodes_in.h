#pragma once
// Internals shared by the node layer's files; no other module includes this.
#include <atomic>
#include <cstdint>
#include <string>
#include <functional>
#include <vector>
#include <shared_mutex>

#include <fuse_lowlevel.h>

#include "base.h"
#include "rpc.h"
#include "view.h"

namespace vorn {

constexpr double entryTimeout = 600;   // seconds the kernel keeps a name
// Attributes are kept as long as names: a base entry's come from listings cached as long, and
// every change the kernel does not make itself (Vorn's pushes and operations, the shims, a
// reset) is sent to it as an invalidation. Asking sooner would only serve the same answer.
constexpr double attrTimeout = 600;
// A name that is not there is kept as long as one that is: Vorn's pushes and the changes made
// outside the kernel (Vorn's operations, the shims, a reset) invalidate a name whether or not
// the kernel holds a node for it. Not in the root, since a reset drops only the root's names
// (and with them everything below), nor for sidecars, which come and go with their owners.
constexpr double negativeTimeout = 600;

// How the kernel serves an open file's data: from its page cache, every read and write through
// the helper, or straight from the node's own file without the helper.
enum class ioMode : uint8_t { cached, direct, passthrough };

struct fileHandle {   // an open file: the kernel's fh
  fileHandle(ufd f, uint32_t openFlags, bool onBase) : flags(openFlags), base(onBase) {
    cur.store(f.get());
    fds.push_back(std::move(f));
  }
  int fd() const { return cur.load(std::memory_order_acquire); }
  std::atomic<int> cur;      // the descriptor requests use now
  // Every descriptor the handle has had: one that was replaced may still be in use by a request
  // that read it before, so all stay open until the release. Under nodes.mu once registered.
  std::vector<ufd> fds;
  const uint32_t flags;      // as opened
  bool base;                 // reads Vorn's file; moves to the node's own file (under nodes.mu)
  ioMode mode = ioMode::cached;   // set by noteOpen
  // Shared by every request on the handle, taken alone by Release: a request the kernel gave
  // up on (its caller was killed) can still be running when the release comes, and must never
  // find the descriptor closed and its number reused by another open.
  std::shared_mutex mu;
};

// Open files by node, so that a node unlinked while open still answers stat and truncate.
// Chooses the handle's mode: passthrough for the node's own file (own) where the kernel can
// have it, else cached. stale: the handle cannot be served on this node (not registered). keep: the
// kernel may keep the node's cached data, as an earlier open saw the same cache epoch (taken
// before this open looked at the file), so nothing changed the file behind the kernel's back
// since; changes made through the kernel keep its cache right by themselves. backing: the id
// a passthrough reply names.
struct openChoice {
  bool keep = false;
  bool stale = false;
  int backing = 0;
};
openChoice noteOpen(uint64_t ino, fileHandle* h, uint64_t epoch, bool own);
void noteClosed(uint64_t ino, fileHandle* h);
// Moves the node's handles that still read Vorn's file onto local, the node's own copy, so that
// every open of a file sees the same bytes once it has changed.
void rehome(uint64_t ino, const std::string& local);
// Runs fn on the descriptor of one of the node's open files, under the table's lock (fn makes
// local system calls only); ENOENT when none is open.
int onOpenFile(uint64_t ino, const std::function<int(int fd)>& fn);
// The numbers the kernel knows for entries[from, from + n) of a listing of parent, 0 for a
// name it does not know; one hold of the table for a whole page.
void kidInos(uint64_t parent, const dirEntries& entries, size_t from, size_t n, std::vector<uint64_t>& out);
// Every directory node the kernel holds.
std::vector<uint64_t> dirInos();
// Drops the kernel's copy of a directory's listing (and its attributes); sent from a handler.
void dropListing(uint64_t ino);
// While a request is served, a wait for Vorn on its behalf ends (EINTR) once the kernel
// interrupts the request: its caller got a signal and wants to go on.
class serving {
 public:
  explicit serving(fuse_req_t req) {
    waitScope& w = thisWait();
    w.cancelled = [](void* r) { return fuse_req_interrupted(static_cast<fuse_req_t>(r)) != 0; };
    w.arg = req;
  }
  ~serving() {
    thisWait().cancelled = nullptr;
    thisWait().arg = nullptr;
  }
  serving(const serving&) = delete;
  serving& operator=(const serving&) = delete;
};

inline fileHandle* handleOf(const fuse_file_info* fi) {
  return fi ? reinterpret_cast<fileHandle*>(fi->fh) : nullptr;
}

// File and directory handle operations, for the operations table.
void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
void Flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void Fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void Fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len, fuse_file_info* fi);
void Lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_file_info* fi);

// The kernel opens and releases directories by itself (set at init where it can).
extern std::atomic<bool> noOpendir;
void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void Readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void Releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

}  // namespace vorn
