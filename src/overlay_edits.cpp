// Changes to the merged view. Nothing here writes to the base tree: changes land in the overlay
// tree, contents in local files of the scratch share (never deleted here).
#include "overlay.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "overlay_in.h"

namespace vorn {

namespace {

bool vornName(const std::string& name) { return name.starts_with("user.vorn."); }

// The root has no name in any directory: nothing can be made, replaced or moved there.
bool isRoot(std::string_view path) { return parts(path).empty(); }

// A directory whose entries change shows that moment from then on; a time set on it before is
// no longer shown, so it is no longer reported either.
void touch(onode& dir) {
  dir.touched = now();
  dir.mtimeSet = false;
}

}  // namespace

shadow shadowOf(onode& dir, const std::string& name) {
  shadow s;
  if (dir.base.empty()) return s;
  struct stat st{};
  uint32_t type = 0;
  s.has = baseAttr(joinPath(dir.base, name), st, type, s.key) == 0;
  return s;
}

std::unique_ptr<onode> detach(onode& dir, const std::string& name, const shadow& s) {
  touch(dir);
  std::unique_ptr<onode> n;
  if (auto it = dir.kids.find(name); it != dir.kids.end()) {
    n = std::move(it->second);
    dir.kids.erase(it);
    n->parent = nullptr;
  }
  dir.sorted.clear();
  if (s.has) hide(dir, name, s.key);
  // A name the base does not have leaves nothing behind, not even Vorn's word that it is not
  // there: names made and removed by the thousand would otherwise pile up in the view.
  else if (!dir.base.empty()) forgetAnswer(joinPath(dir.base, name));
  return n;
}

void attach(onode& dir, const std::string& name, std::unique_ptr<onode> n, const shadow& s) {
  bool shadowed = !dir.gone.contains(name) && s.has;
  touch(dir);
  n->name = name;
  n->parent = &dir;
  if (shadowed) hide(dir, name, s.key);
  dir.kids[name] = std::move(n);
  dir.sorted.clear();
}

int mkdir(const std::string& path, uint32_t bits) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    std::string dirPath = dirPart(path), name = lastPart(path);
    if (fixedContents(dirPath)) return EPERM;
    onode* d = nullptr;
    if (int err = folder(dirPath, d)) return err;
    uint32_t type = 0;
    if (isRoot(path) || hasChild(*d, name, type)) return EEXIST;
    auto n = std::make_unique<onode>();
    n->kind = 1;
    n->made = now();
    n->mode = bits;
    n->modeSet = bits != 0755;
    attach(*d, name, std::move(n), shadowOf(*d, name));
    journal({logPath(path)});
    return 0;
  });
}

int create(const std::string& path, uint32_t bits, bool exclusive, std::string& local, ufd* opened,
           uint32_t flags) {
  if (int err = nameCheck(path)) return err;
  local.clear();
  return withTree([&] {
    std::string dirPath = dirPart(path), name = lastPart(path);
    if (sealedIn(path)) return EPERM;
    onode* d = nullptr;
    if (int err = folder(dirPath, d)) return err;
    if (baseSidecar(path, find(path))) return exclusive ? EEXIST : EROFS;
    uint32_t type = 0;
    bool exists = isRoot(path) || hasChild(*d, name, type);
    if (isRoot(path)) type = 0040000;
    if (exists) {
      if (exclusive) return EEXIST;
      if ((type & S_IFMT) == S_IFDIR) return EISDIR;
      return writable(path, local);
    }
    shadow there = shadowOf(*d, name);
    keepTree();   // the new file and its node come together or not at all
    std::string file = scratch + "/" + randomID();
    int how = opened ? static_cast<int>(flags & ~static_cast<uint32_t>(O_CREAT | O_EXCL | O_TRUNC)) : O_WRONLY;
    int fd;
    do fd = ::open(file.c_str(), how | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    if (opened) opened->reset(fd);
    else ::close(fd);
    auto n = std::make_unique<onode>();
    n->kind = 0;
    n->backing = file;
    n->made = now();
    n->mode = bits;
    // The local file is 0644: any other requested mode (0600, 0755, read-only) must be kept.
    n->modeSet = bits != 0644;
    attach(*d, name, std::move(n), there);
    journal({logPath(path)});
    local = file;
    return 0;
  });
}

int remove(const std::string& path, bool dir) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    std::string dirPath = dirPart(path), name = lastPart(path);
    if (sealedIn(path)) return EPERM;
    if (isRoot(path)) return EBUSY;
    onode* d = nullptr;
    if (int err = folder(dirPath, d)) return err;
    if (!dir && isSidecar(name)) {
      found f = find(path);
      if (f.gone) return ENOENT;
      // Sidecars go only with their owner; they stay listed.
      if (baseSidecar(path, f)) return 0;
    }
    uint32_t type = 0;
    if (!hasChild(*d, name, type)) return ENOENT;
    bool isDir = (type & S_IFMT) == S_IFDIR;
    if (dir && !isDir) return ENOTDIR;
    if (!dir && isDir) return EISDIR;
    if (dir) {
      dirEntries ents;
      if (int err = listLocked(path, ents)) return err;
      for (auto& e : ents)
        if (!isSidecar(e.name)) return ENOTEMPTY;
    }
    detach(*d, name, shadowOf(*d, name));
    journal({logDrop(path), logPath(path)});
    return 0;
  });
}

int rename(const std::string& from, const std::string& to, unsigned flags) {
  if (int err = nameCheck(from)) return err;
  if (int err = nameCheck(to)) return err;
  return withTree([&] {
    if (sealedIn(from) || sealedIn(to)) return EPERM;
    if (flags & RENAME_EXCHANGE) return EINVAL;
    if (isRoot(from)) return EBUSY;
    if (isSidecar(lastPart(from))) return EPERM;
    onode* n = nullptr;
    if (int err = makeExplicit(from, n)) return err;
    if (from == to) return 0;
    std::string toName = lastPart(to);
    onode* d = nullptr;
    if (int err = folder(dirPart(to), d)) return err;
    for (onode* p = d; p; p = p->parent)
      if (p == n) return EINVAL;
    // Another spelling of the same path: nothing to move, and the target must not be dropped.
    if (n->parent == d && n->name == toName) return 0;
    if (isRoot(to)) return EBUSY;
    uint32_t type = 0;
    bool replaces = hasChild(*d, toName, type);
    if (replaces) {
      bool targetDir = (type & S_IFMT) == S_IFDIR;
      if (flags & RENAME_NOREPLACE) return EEXIST;
      if (n->kind == 1) {
        if (!targetDir) return ENOTDIR;
        dirEntries ents;
        if (int err = listLocked(to, ents)) return err;
        if (!ents.empty()) return ENOTEMPTY;
      } else if (targetDir) {
        return EISDIR;
      }
    }
    // What the base shows under both names, learned while the work may still be redone.
    shadow atFrom = shadowOf(*n->parent, n->name), atTo = shadowOf(*d, toName);
    keepTree();   // others see the rename whole
    if (replaces) detach(*d, toName, atTo);
    std::unique_ptr<onode> moved = detach(*n->parent, n->name, atFrom);
    attach(*d, toName, std::move(moved), atTo);
    // The node is recorded where it was first, for journals that never saw it made explicit.
    journal({logPath(dirPart(from)), logNode(from, *n), logPath(dirPart(to)), logDrop(to), logMove(from, to),
             logPath(from), logPath(to)});
    return 0;
  });
}

int symlink(const std::string& path, const std::string& target) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    std::string dirPath = dirPart(path), name = lastPart(path);
    if (fixedContents(dirPath)) return EPERM;
    if (!allowsLinks()) return EPERM;
    onode* d = nullptr;
    if (int err = folder(dirPath, d)) return err;
    uint32_t type = 0;
    if (isRoot(path) || hasChild(*d, name, type)) return EEXIST;
    auto n = std::make_unique<onode>();
    n->kind = 2;
    n->target = target;
    n->made = now();
    attach(*d, name, std::move(n), shadowOf(*d, name));
    journal({logPath(path)});
    return 0;
  });
}

int setattr(const std::string& path, const change& c) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    if (sealed(path)) return EPERM;
    onode* n = nullptr;
    if (int err = makeExplicit(path, n)) return err;
    if (c.size) {
      std::string local;
      if (int err = writable(path, local)) return err;
      if (*c.size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
      ufd fd;
      if (int err = openPath(local, O_WRONLY, fd)) return err;
      if (::ftruncate(fd.get(), static_cast<off_t>(*c.size)) < 0) return errno;
    }
    if (c.mode) {
      n->mode = *c.mode & 07777;
      n->modeSet = true;
      // The local file stays readable and writable by its owner, whatever the guest shows.
      ufd fd;
      if (!n->backing.empty() && openPath(n->backing, O_RDONLY | O_NONBLOCK, fd) == 0)
        (void)::fchmod(fd.get(), (*c.mode & 07777) | 0600);
    }
    if (c.mtime) {
      n->mtime = *c.mtime;
      n->mtimeSet = true;
      n->touched = 0;
      if (!n->backing.empty()) {
        timespec ts[2] = {timeOf(*c.mtime), timeOf(*c.mtime)};
        (void)::utimensat(AT_FDCWD, n->backing.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      }
    }
    journal({logPath(path)});
    return 0;
  });
}

int setxattr(const std::string& path, const std::string& name, const std::string& value, int flags) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    if (sealed(path) && !vornName(name)) return EPERM;
    if (!name.starts_with("user.")) return EOPNOTSUPP;
    if (flags & (XATTR_CREATE | XATTR_REPLACE)) {
      // Vorn's entries carry no attributes: only a node's own count, and a refusal changes nothing.
      found f = find(path);
      if (f.gone) return ENOENT;
      bool has = f.n && f.n->xset.contains(name);
      if ((flags & XATTR_CREATE) && has) return EEXIST;
      if ((flags & XATTR_REPLACE) && !has) return ENODATA;
    }
    onode* n = nullptr;
    if (int err = makeExplicit(path, n)) return err;
    n->xset[name] = value;
    journal({logPath(path)});
    return 0;
  });
}

int removexattr(const std::string& path, const std::string& name) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    if (sealed(path) && !vornName(name)) return EPERM;
    onode* n = nullptr;
    if (int err = makeExplicit(path, n)) return err;
    if (!n->xset.erase(name)) return ENODATA;
    journal({logPath(path)});
    return 0;
  });
}

}  // namespace vorn
