// The inode table: what the kernel knows of the tree, by node id and by name.
#include "nodes.h"
#include "nodes_in.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace vorn {

std::atomic<uint64_t> nextIno{firstIno};

namespace {

struct node;
// Keyed by views of the kids' own names: a name changes only while its kid is out of the table.
using kidTable = std::unordered_map<std::string_view, node*>;

struct fileState {               // a node that has been opened
  std::vector<fileHandle*> open; // handles the kernel has not released
  uint64_t cachedAt = 0;         // cache epoch of the last cached open; stale for none
  // The kernel refuses a node in cached and passthrough mode at once, or over two backing
  // files: passthrough is chosen only while no cached handle is open, and all passthrough
  // handles share one backing, kept while any is open.
  uint32_t cached = 0;           // cached handles open
  uint32_t passthrough = 0;      // passthrough handles open
  int backing = 0;               // their backing id
  dev_t dev = 0;                 // and the file it stands for
  ino_t fileIno = 0;
};

constexpr uint64_t staleEpoch = UINT64_MAX;   // no cache epoch equals it

// The kernel's backing file registry (newer than the installed headers).
struct backingMap {
  int32_t fd;
  uint32_t flags;
  uint64_t padding;
};
constexpr unsigned long backingOpen = _IOW(229, 1, backingMap);
constexpr unsigned long backingClose = _IOW(229, 2, uint32_t);

// Passthrough needs a kernel that has it, a mount that asked for it and the right to register
// backing files (and a scratch share it can stack on): the first refusal turns it off for good.
std::atomic<bool> passthroughOn{true};

int openBacking(int fd) {
  backingMap map{fd, 0, 0};
  int id = ::ioctl(sessionFd(), backingOpen, &map);
  if (id <= 0) passthroughOn = false;
  return id > 0 ? id : 0;
}

void closeBacking(int id) {
  uint32_t i = static_cast<uint32_t>(id);
  (void)::ioctl(sessionFd(), backingClose, &i);
}

// The kernel may hold a node for every entry of a huge directory: what only some nodes need
// is allocated when they first need it.
struct node {
  uint64_t ino = 0;                  // kernel node id and st_ino; never reused
  node* parent = nullptr;            // null once unlinked or replaced
  std::string name;
  std::unique_ptr<kidTable> kids;    // names the kernel knows; null for none
  uint64_t lookups = 0;              // kernel references
  uint32_t type = 0;                 // S_IFMT bits, fixed for life
  uint32_t refs = 0;                 // 1 while lookups > 0, +1 per named kid
  std::unique_ptr<fileState> file;   // null until first opened
};

// nodes.mu is a leaf: nothing is taken under it, and it is never held across a call into the
// overlay, a fuse_reply_*, or a notification.
struct nodeTable {
  std::mutex mu;
  std::unordered_map<uint64_t, node> byIno;   // under mu
  node* root = nullptr;                       // under mu
};

nodeTable& nodes() {
  static auto* t = [] {
    auto* t = new nodeTable;   // never destroyed: request loops run until _exit
    node& r = t->byIno[FUSE_ROOT_ID];
    r.ino = FUSE_ROOT_ID;
    r.type = 0040000;
    r.refs = 1;   // the root is never forgotten
    t->root = &r;
    return t;
  }();
  return *t;
}

node* findLocked(nodeTable& t, uint64_t ino) {
  auto it = t.byIno.find(ino);
  return it == t.byIno.end() ? nullptr : &it->second;
}

node* kidLocked(const node* p, std::string_view name) {
  if (!p->kids) return nullptr;
  auto it = p->kids->find(name);
  return it == p->kids->end() ? nullptr : it->second;
}

void unnameLocked(node* p, node* n) {
  p->kids->erase(n->name);
  if (p->kids->empty()) p->kids.reset();
}

void unrefLocked(nodeTable& t, node* n) {
  while (n && --n->refs == 0) {
    node* p = n->parent;
    if (p) unnameLocked(p, n);
    uint64_t ino = n->ino;   // the key must outlive the node it erases
    t.byIno.erase(ino);
    n = p;
  }
}

// Takes the node out of its parent's names; it lives on by id while the kernel holds it.
void detachLocked(nodeTable& t, node* n) {
  node* p = n->parent;
  if (!p) return;
  unnameLocked(p, n);
  n->parent = nullptr;
  n->name.clear();
  unrefLocked(t, p);
}

void attachLocked(node* p, const std::string& name, node* n) {
  n->parent = p;
  n->name = name;
  if (!p->kids) p->kids = std::make_unique<kidTable>();
  (*p->kids)[n->name] = n;
  p->refs++;
}

bool pathLocked(const nodeTable& t, const node* n, std::string& path) {
  std::vector<const std::string*> names;
  for (; n != t.root; n = n->parent) {
    if (!n || !n->parent) return false;
    names.push_back(&n->name);
  }
  size_t size = names.empty() ? 1 : 0;
  for (const std::string* name : names) size += 1 + name->size();
  path.assign(size, '/');
  char* at = path.data();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    (*it)->copy(at + 1, (*it)->size());
    at += 1 + (*it)->size();
  }
  return true;
}

}  // namespace

uint64_t remember(uint64_t parent, const std::string& name, uint32_t type) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  if (!p || (p != t.root && !p->parent)) return 0;
  if (node* k = kidLocked(p, name)) {
    if (k->type == type) {
      if (k->lookups++ == 0) k->refs++;
      return k->ino;
    }
    detachLocked(t, k);   // another type behind the same name: a new number
  }
  uint64_t ino = nextIno.fetch_add(1) + 1;
  node& n = t.byIno[ino];
  n.ino = ino;
  n.type = type;
  n.lookups = 1;
  n.refs = 1;
  attachLocked(p, name, &n);
  return ino;
}

void forget(uint64_t ino, uint64_t n) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* x = findLocked(t, ino);
  if (!x || x == t.root || x->lookups == 0) return;
  x->lookups -= std::min(n, x->lookups);
  if (x->lookups == 0) unrefLocked(t, x);
}

bool pathOf(uint64_t ino, std::string& path) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* n = findLocked(t, ino);
  return n && pathLocked(t, n, path);
}

bool childPathOf(uint64_t parent, std::string_view name, std::string& path) {
  if (!pathOf(parent, path)) return false;
  if (path.size() > 1) path += '/';
  path += name;
  return true;
}

uint64_t kidOf(uint64_t parent, std::string_view name, uint32_t* type) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  if (!p) return 0;
  node* k = kidLocked(p, name);
  if (!k) return 0;
  if (type) *type = k->type;
  return k->ino;
}

void kidInos(uint64_t parent, const dirEntries& entries, size_t from, size_t n, std::vector<uint64_t>& out) {
  out.assign(std::min(n, entries.size() - std::min(from, entries.size())), 0);
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  if (!p || !p->kids) return;
  for (size_t i = 0; i < out.size(); i++)
    if (node* k = kidLocked(p, entries[from + i].name)) out[i] = k->ino;
}

std::vector<std::string> kidNames(uint64_t dir) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  std::vector<std::string> out;
  if (node* d = findLocked(t, dir); d && d->kids) {
    for (const auto& kv : *d->kids) out.emplace_back(kv.first);
  }
  return out;
}

std::vector<uint64_t> dirInos() {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  std::vector<uint64_t> out;
  for (const auto& [ino, n] : t.byIno)
    if ((n.type & S_IFMT) == S_IFDIR) out.push_back(ino);
  return out;
}

void unlinked(uint64_t parent, const std::string& name) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  if (!p) return;
  if (node* k = kidLocked(p, name)) detachLocked(t, k);
}

void renamed(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
             unsigned flags) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  node* q = findLocked(t, newParent);
  if (!p || !q) return;
  node* moved = kidLocked(p, name);
  node* target = kidLocked(q, newName);
  if (moved == target) return;
  // Pin both directories and both nodes while links move, so that nothing can leave the table
  // half-way (a directory kept only by the node moving out of it).
  node* pinned[] = {p, q, moved, target};
  for (node* n : pinned) {
    if (n) n->refs++;
  }
  if (target) detachLocked(t, target);
  if (moved) {
    detachLocked(t, moved);
    attachLocked(q, newName, moved);
  }
  if (target && (flags & RENAME_EXCHANGE)) attachLocked(p, name, target);
  for (node* n : pinned) unrefLocked(t, n);
}

// A backing id registered outside the table's lock is given back the same way unless used.
struct spareBacking {
  int id = 0;
  ~spareBacking() {
    if (id) closeBacking(id);
  }
};

openChoice noteOpen(uint64_t ino, fileHandle* h, uint64_t epoch, bool own) {
  nodeTable& t = nodes();
  // Every lookup takes the table's lock: the system calls stay outside it.
  struct stat st {};
  bool canPass = own && passthroughOn.load(std::memory_order_relaxed) && ::fstat(h->fd(), &st) == 0;
  spareBacking spare;   // declared before the lock, so given back after it is let go
  bool tried = false;
  std::unique_lock lk(t.mu);
  openChoice c;
  node* n;
  for (;;) {
    n = findLocked(t, ino);
    if (!n) break;
    if (!n->file) n->file = std::make_unique<fileState>();
    const fileState& f = *n->file;
    if (!canPass || f.cached != 0 || f.passthrough != 0 || tried) break;
    lk.unlock();
    spare.id = openBacking(h->fd());
    tried = true;
    lk.lock();
  }
  if (!n) {
    h->mode = ioMode::direct;   // no node to keep the modes apart
    return c;
  }
  fileState& f = *n->file;
  f.open.push_back(h);
  if (canPass && f.cached == 0) {
    if (f.passthrough == 0) {
      f.backing = std::exchange(spare.id, 0);
      f.dev = st.st_dev;
      f.fileIno = st.st_ino;
    }
    if (f.backing && f.dev == st.st_dev && f.fileIno == st.st_ino) {
      h->mode = ioMode::passthrough;
      f.passthrough++;
      f.cachedAt = staleEpoch;   // its writes pass the page cache by
      c.backing = f.backing;
      return c;
    }
  }
  if (f.passthrough > 0) {
    // The kernel serves every open of a node in passthrough from the one backing file, and this
    // open is of another file (the node's contents were replaced behind it): the node leaves its
    // name, and the open, refused as stale, is tried again by the kernel on a new node.
    std::erase(f.open, h);
    detachLocked(t, n);
    c.stale = true;
    return c;
  }
  h->mode = ioMode::cached;
  f.cached++;
  c.keep = f.cachedAt == epoch;
  f.cachedAt = epoch;
  return c;
}

void noteClosed(uint64_t ino, fileHandle* h) {
  nodeTable& t = nodes();
  spareBacking spare;
  std::lock_guard lk(t.mu);
  node* n = findLocked(t, ino);
  if (!n || !n->file) return;
  fileState& f = *n->file;
  std::erase(f.open, h);
  if (h->mode == ioMode::cached && f.cached > 0) f.cached--;
  if (h->mode == ioMode::passthrough && f.passthrough > 0 && --f.passthrough == 0) {
    spare.id = std::exchange(f.backing, 0);
    f.cachedAt = staleEpoch;
  }
}

void rehome(uint64_t ino, const std::string& local) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* n = findLocked(t, ino);
  if (!n || !n->file) return;
  for (fileHandle* h : n->file->open) {
    if (!h->base) continue;
    ufd fd;
    uint32_t keep = h->flags & ~static_cast<uint32_t>(O_TRUNC | O_CREAT | O_EXCL);
    if (openPath(local, keep, fd) != 0) continue;   // stays on what it had; nothing better
    h->cur.store(fd.get(), std::memory_order_release);
    h->fds.push_back(std::move(fd));
    h->base = false;
  }
}

int onOpenFile(uint64_t ino, const std::function<int(int fd)>& fn) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* n = findLocked(t, ino);
  if (!n || !n->file || n->file->open.empty()) return ENOENT;
  return fn(n->file->open.front()->fd());
}

size_t nodeCount() {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  return t.byIno.size();
}

void resetNodes() {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  t.root->kids.reset();
  for (auto it = t.byIno.begin(); it != t.byIno.end();) {
    if (&it->second == t.root) ++it;
    else it = t.byIno.erase(it);
  }
  t.root->refs = 1;
}

}  // namespace vorn
