// The node operations: each turns its inode into an overlay path and hands the work over.
#include "nodes.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include "nodes_in.h"
#include "overlay.h"
#include "stats.h"

namespace vorn {

namespace {

// A close on the scratch share's file system reports nothing that the writes did not (no
// delayed write errors on a local disk or in memory), so the kernel need not tell us of one.
bool quietClose = false;

bool localFileSystem(const std::string& dir) {
  struct statfs sf {};
  if (::statfs(dir.c_str(), &sf) < 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x01021994:   // tmpfs
    case 0xEF53:       // ext2/3/4
    case 0x58465342:   // xfs
    case 0x9123683E:   // btrfs
    case 0xF2F52010:   // f2fs
      return true;
    default:
      return false;
  }
}

// Looks the child up in the overlay and registers it; fills the kernel's entry reply.
int entryOf(fuse_ino_t parent, const std::string& name, const std::string& path, fuse_entry_param& e) {
  struct stat st {};
  uint32_t type = 0;
  if (int err = attr(path, st, type)) return err;
  if (!type) type = st.st_mode & S_IFMT;
  uint64_t ino = remember(parent, name, type & S_IFMT);
  if (!ino) return ENOENT;   // the directory went away meanwhile
  st.st_ino = shownIno(st.st_ino, ino);
  e = fuse_entry_param{};
  e.ino = ino;
  e.generation = 0;
  e.attr = st;
  e.attr_timeout = attrTimeout;
  e.entry_timeout = entryTimeout;
  return 0;
}

// Sends the entry; a reply the kernel did not take gives the lookup back.
void replyEntry(fuse_req_t req, const fuse_entry_param& e) {
  if (fuse_reply_entry(req, &e) != 0) forget(e.ino, 1);
}

// libfuse 3.14 leaves the parallel directory operations flag out of its INIT reply whatever the
// file system asks for, so the kernel runs lookups in one directory one at a time. The reply is
// written with writev on the thread that ran Init, right after it returns: that write gets the
// flag (wanted in Init below). Every other write passes through untouched.
thread_local bool initReplyNext = false;
// The same way, open and create replies get the passthrough flag and backing id (see noteOpen)
// that libfuse 3.14 cannot send.
thread_local int backingNext = 0;
constexpr uint32_t passthroughFlag2 = 1u << (37 - 32);
constexpr uint32_t passthroughOpen = 1u << 7;

void Init(void*, fuse_conn_info* conn) {
  initReplyNext = (conn->capable & FUSE_CAP_PARALLEL_DIROPS) != 0;
  quietClose = localFileSystem(scratch);
  conn->max_readahead = 1 << 20;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  // Listings carry the attributes the listing cache holds (the kernel then asks no lookups of a
  // walk); lookups in one directory run side by side; a file whose time or size moved drops
  // its cached pages, so that opens may keep them (see noteOpen).
  conn->want |= conn->capable & (FUSE_CAP_READDIRPLUS | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_AUTO_INVAL_DATA);
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;   // every page of a listing, not just the first
  // Record locks and flock are the kernel's own: it keys them by process and open file exactly
  // as on a local file system, and a lock outlives any copy-up since it is held on the inode.
  conn->want &= ~(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
  if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) {
    conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
    noOpendir = true;
  }
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  serving busy(req);
  count("k.Lookup");
  std::string path;
  if (!childPathOf(parent, name, path)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e;
  if (int err = entryOf(parent, name, path, e)) {
    if (err == ENOENT && parent != FUSE_ROOT_ID && !isSidecar(name)) {
      e = fuse_entry_param{};   // node id 0: the kernel keeps the name as absent
      e.entry_timeout = negativeTimeout;
      fuse_reply_entry(req, &e);
      return;
    }
    fuse_reply_err(req, err);
    return;
  }
  replyEntry(req, e);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  forget(ino, n);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; i++) forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

// A node without a path was unlinked or replaced while open: its open descriptor still
// stands for it.
int changeOpen(fuse_ino_t ino, fuse_file_info* fi, const change& c, struct stat& st) {
  auto apply = [&](int fd) {
    if (c.size && ::ftruncate(fd, off_t(*c.size)) < 0) return errno;
    if (c.mode) (void)::fchmod(fd, (*c.mode & 07777) | 0600);   // stays the owner's to write
    if (c.mtime) {
      double whole = double(int64_t(*c.mtime));
      timespec ts[2] = {{0, UTIME_OMIT}, {time_t(whole), long((*c.mtime - whole) * 1e9)}};
      (void)::futimens(fd, ts);
    }
    if (::fstat(fd, &st) < 0) return errno;
    st.st_ino = 0;   // the scratch share's number, not the node's
    return 0;
  };
  if (fileHandle* h = handleOf(fi)) {
    std::shared_lock lk(h->mu);
    return apply(h->fd());
  }
  return onOpenFile(ino, apply);
}

void replyAttr(fuse_req_t req, fuse_ino_t ino, struct stat& st) {
  st.st_ino = shownIno(st.st_ino, ino);
  fuse_reply_attr(req, &st, attrTimeout);
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serving busy(req);
  count("k.Getattr");
  std::string path;
  struct stat st {};
  uint32_t type = 0;
  int err = pathOf(ino, path) ? attr(path, st, type) : changeOpen(ino, fi, change{}, st);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  replyAttr(req, ino, st);
}

void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* in, int set, fuse_file_info* fi) {
  serving busy(req);
  count("k.Setattr");
  change c;
  fileHandle* h = handleOf(fi);
  if (set & FUSE_SET_ATTR_SIZE) {
    if (h) {
      std::shared_lock lk(h->mu);
      if (::ftruncate(h->fd(), in->st_size) < 0) {
        fuse_reply_err(req, errno);
        return;
      }
    } else {
      c.size = uint64_t(in->st_size);
    }
  }
  if (set & FUSE_SET_ATTR_MODE) c.mode = in->st_mode & 07777;
  if (set & FUSE_SET_ATTR_MTIME_NOW) c.mtime = now();
  else if (set & FUSE_SET_ATTR_MTIME) c.mtime = double(in->st_mtim.tv_sec) + double(in->st_mtim.tv_nsec) / 1e9;

  std::string path;
  struct stat st {};
  int err = 0;
  if (pathOf(ino, path)) {
    err = setattr(path, c);
    std::string local;
    if (!err && c.size && ownFile(path, local) == 0) rehome(ino, local);
    uint32_t type = 0;
    if (!err) err = attr(path, st, type);
  } else {
    err = changeOpen(ino, fi, c, st);
  }
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  replyAttr(req, ino, st);
}

// Hands the kernel a new handle over fd, local the node's own file it is of ("" for Vorn's file);
// false (the handle gone again) when the open was interrupted and the kernel did not take it, or
// is refused as stale (see noteOpen).
template <typename Reply>
bool replyOpened(fuse_req_t req, fuse_ino_t ino, const std::string& path, ufd fd, const std::string& local,
                 uint64_t copiesBefore, uint64_t epoch, fuse_file_info* fi, Reply reply) {
  // Earlier opens of Vorn's file move to the copy; so does this one when a copy was made while
  // it was opening (copies tells, without a look at the overlay on every open).
  std::string own = local, copy;
  ufd moved;
  if (own.empty() && copies.load() != copiesBefore && ownFile(path, copy) == 0 && !copy.empty() &&
      openPath(copy, uint32_t(fi->flags) & ~static_cast<uint32_t>(O_TRUNC | O_CREAT | O_EXCL), moved) == 0) {
    fd = std::move(moved);
    own = std::move(copy);
  }
  auto* h = new fileHandle(std::move(fd), uint32_t(fi->flags), own.empty());
  fi->fh = reinterpret_cast<uint64_t>(h);
  openChoice c = noteOpen(ino, h, epoch, !own.empty());
  if (c.stale) {
    delete h;
    fuse_reply_err(req, ESTALE);
    return false;
  }
  fi->direct_io = h->mode == ioMode::direct ? 1 : 0;
  fi->keep_cache = c.keep ? 1 : 0;
  fi->noflush = quietClose ? 1 : 0;
  if (!own.empty()) rehome(ino, own);
  backingNext = c.backing;
  int sent = reply();
  backingNext = 0;
  if (sent == 0) return true;
  noteClosed(ino, h);
  delete h;
  return false;
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serving busy(req);
  count("k.Open");
  std::string path;
  if (!pathOf(ino, path)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  ufd fd;
  std::string local;
  uint64_t before = copies.load(), epoch = cacheEpoch();
  if (int err = vorn::open(path, uint32_t(fi->flags), fd, &local)) {
    fuse_reply_err(req, err);
    return;
  }
  replyOpened(req, ino, path, std::move(fd), local, before, epoch, fi, [&] { return fuse_reply_open(req, fi); });
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  serving busy(req);
  count("k.Create");
  std::string path, local;
  if (!childPathOf(parent, name, path)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  ufd fd;
  fuse_entry_param e;
  uint64_t before = copies.load(), epoch = cacheEpoch();
  int err = create(path, mode & 07777, (fi->flags & O_EXCL) != 0, local, &fd, uint32_t(fi->flags));
  if (!err && fd.get() < 0) err = openPath(local, uint32_t(fi->flags), fd);
  if (!err) err = entryOf(parent, name, path, e);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  if (!replyOpened(req, e.ino, path, std::move(fd), local, before, epoch, fi,
                   [&] { return fuse_reply_create(req, &e, fi); }))
    forget(e.ino, 1);
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  serving busy(req);
  count("k.Mkdir");
  std::string path;
  fuse_entry_param e;
  int err = childPathOf(parent, name, path) ? 0 : ENOENT;
  if (!err) err = mkdir(path, mode & 07777);
  if (!err) err = entryOf(parent, name, path, e);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  replyEntry(req, e);
}

void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  serving busy(req);
  count("k.Symlink");
  std::string path;
  fuse_entry_param e;
  int err = childPathOf(parent, name, path) ? 0 : ENOENT;
  if (!err) err = symlink(path, target);
  if (!err) err = entryOf(parent, name, path, e);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  replyEntry(req, e);
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
  serving busy(req);
  std::string path;
  int err = childPathOf(parent, name, path) ? 0 : ENOENT;
  if (!err) err = remove(path, dir);
  if (!err) unlinked(parent, name);
  fuse_reply_err(req, err);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  count("k.Unlink");
  removeEntry(req, parent, name, false);
}

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  count("k.Rmdir");
  removeEntry(req, parent, name, true);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned flags) {
  serving busy(req);
  count("k.Rename");
  std::string from, to;
  int err = childPathOf(parent, name, from) && childPathOf(newParent, newName, to) ? 0 : ENOENT;
  if (!err) err = rename(from, to, flags);
  if (!err) renamed(parent, name, newParent, newName, flags);
  fuse_reply_err(req, err);
}

void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  count("k.Link");
  fuse_reply_err(req, EPERM);
}

void Readlink(fuse_req_t req, fuse_ino_t ino) {
  serving busy(req);
  count("k.Readlink");
  std::string path, target;
  int err = pathOf(ino, path) ? 0 : ENOENT;
  if (!err) err = readlink(path, target);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_readlink(req, target.c_str());
}

// Replies with the bytes, or their length to a caller asking for the size (size 0).
void replySized(fuse_req_t req, size_t size, const std::string& bytes) {
  if (size == 0) fuse_reply_xattr(req, bytes.size());
  else if (size < bytes.size()) fuse_reply_err(req, ERANGE);
  else fuse_reply_buf(req, bytes.data(), bytes.size());
}

void Getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  serving busy(req);
  count("k.Getxattr");
  if (std::strncmp(name, "user.", 5) != 0) {
    fuse_reply_err(req, ENODATA);
    return;
  }
  std::string path, value;
  int err = pathOf(ino, path) ? 0 : ENOENT;
  if (!err) err = getxattr(path, name, value);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  replySized(req, size, value);
}

void Listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  serving busy(req);
  count("k.Listxattr");
  std::string path;
  std::vector<std::string> names;
  int err = pathOf(ino, path) ? 0 : ENOENT;
  if (!err) err = listxattr(path, names);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  std::string joined;
  for (const auto& n : names) {
    joined += n;
    joined += '\0';
  }
  replySized(req, size, joined);
}

void Setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  serving busy(req);
  count("k.Setxattr");
  std::string path;
  int err = pathOf(ino, path) ? 0 : ENOENT;
  if (!err) err = setxattr(path, name, std::string(value, size), flags);
  fuse_reply_err(req, err);
}

void Removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  serving busy(req);
  count("k.Removexattr");
  std::string path;
  int err = pathOf(ino, path) ? 0 : ENOENT;
  if (!err) err = removexattr(path, name);
  fuse_reply_err(req, err);
}

void Statfs(fuse_req_t req, fuse_ino_t) {
  count("k.Statfs");
  struct statvfs sv {};
  if (::statvfs(scratch.c_str(), &sv) < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  struct statvfs out {};
  out.f_blocks = sv.f_blocks;
  out.f_bfree = sv.f_bfree;
  out.f_bavail = sv.f_bavail;
  out.f_files = sv.f_files;
  out.f_ffree = sv.f_ffree;
  out.f_bsize = sv.f_bsize;
  out.f_namemax = sv.f_namemax;
  out.f_frsize = sv.f_frsize;
  fuse_reply_statfs(req, &out);
}

}  // namespace

}  // namespace vorn

extern "C" ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  using writevFn = ssize_t (*)(int, const struct iovec*, int);
  static const auto next = reinterpret_cast<writevFn>(::dlsym(RTLD_NEXT, "writev"));
  bool ok = iovcnt >= 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
            static_cast<const fuse_out_header*>(iov[0].iov_base)->error == 0;
  if (vorn::initReplyNext) {
    vorn::initReplyNext = false;
    if (ok && iov[1].iov_len >= sizeof(fuse_init_out)) {
      auto* init = static_cast<fuse_init_out*>(iov[1].iov_base);
      init->flags |= FUSE_PARALLEL_DIROPS | FUSE_INIT_EXT;
      init->flags2 |= vorn::passthroughFlag2;
      init->unused[0] = 1;   // the stacking depth passthrough allows: backing files on a plain file system
    }
  }
  if (vorn::backingNext && ok && iov[iovcnt - 1].iov_len >= sizeof(fuse_open_out)) {
    // The open arguments end the reply (after the entry, for a create).
    char* end = static_cast<char*>(iov[iovcnt - 1].iov_base) + iov[iovcnt - 1].iov_len;
    auto* open = reinterpret_cast<fuse_open_out*>(end - sizeof(fuse_open_out));
    open->open_flags |= vorn::passthroughOpen;
    open->padding = static_cast<uint32_t>(vorn::backingNext);   // the backing id
    vorn::backingNext = 0;
  }
  return next(fd, iov, iovcnt);
}

namespace vorn {

const fuse_lowlevel_ops& fuseOps() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Init;
    o.lookup = Lookup;
    o.forget = Forget;
    o.forget_multi = ForgetMulti;
    o.getattr = Getattr;
    o.setattr = Setattr;
    o.readlink = Readlink;
    o.mkdir = Mkdir;
    o.unlink = Unlink;
    o.rmdir = Rmdir;
    o.symlink = Symlink;
    o.rename = Rename;
    o.link = Link;
    o.open = Open;
    o.read = Read;
    o.write = Write;
    o.flush = Flush;
    o.release = Release;
    o.fsync = Fsync;
    o.opendir = Opendir;
    o.readdir = Readdir;
    o.readdirplus = Readdirplus;
    o.releasedir = Releasedir;
    o.statfs = Statfs;
    o.setxattr = Setxattr;
    o.getxattr = Getxattr;
    o.listxattr = Listxattr;
    o.removexattr = Removexattr;
    o.create = Create;
    o.fallocate = Fallocate;
    o.lseek = Lseek;
    return o;
  }();
  return ops;
}

}  // namespace vorn
