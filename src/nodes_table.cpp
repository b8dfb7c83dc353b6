// The inode table: what the kernel knows of the tree, by node id and by name.
#include "nodes.h"
#include "nodes_in.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>

namespace vorn {

std::atomic<uint64_t> nextIno{firstIno};

namespace {

struct node {
  uint64_t ino;                                  // kernel node id and st_ino; never reused
  uint32_t type;                                 // S_IFMT bits, fixed for life
  node* parent = nullptr;                        // null once unlinked or replaced
  std::string name;
  std::unordered_map<std::string, node*> kids;   // names the kernel knows
  uint64_t lookups = 0;                          // kernel references
  uint32_t refs = 0;                             // 1 while lookups > 0, +1 per named kid
  std::vector<fileHandle*> open;                 // handles the kernel has not released
  uint64_t cachedAt = 0;                         // cache epoch of the last open; 0 for none
  ufd lockAnchor;                                // the file locks are taken on, while open
};

// nodes.mu is a leaf: nothing is taken under it, and it is never held across a call into the
// overlay, a fuse_reply_*, or a notification.
struct nodeTable {
  std::mutex mu;
  std::unordered_map<uint64_t, std::unique_ptr<node>> byIno;   // under mu
  node* root = nullptr;                                        // under mu
};

nodeTable& nodes() {
  static auto* t = [] {
    auto* t = new nodeTable;   // never destroyed: request loops run until _exit
    auto r = std::make_unique<node>();
    r->ino = FUSE_ROOT_ID;
    r->type = 0040000;
    r->refs = 1;   // the root is never forgotten
    t->root = r.get();
    t->byIno.emplace(FUSE_ROOT_ID, std::move(r));
    return t;
  }();
  return *t;
}

node* findLocked(nodeTable& t, uint64_t ino) {
  auto it = t.byIno.find(ino);
  return it == t.byIno.end() ? nullptr : it->second.get();
}

void unrefLocked(nodeTable& t, node* n) {
  while (n && --n->refs == 0) {
    node* p = n->parent;
    if (p) p->kids.erase(n->name);
    t.byIno.erase(n->ino);
    n = p;
  }
}

// Takes the node out of its parent's names; it lives on by id while the kernel holds it.
void detachLocked(nodeTable& t, node* n) {
  node* p = n->parent;
  if (!p) return;
  p->kids.erase(n->name);
  n->parent = nullptr;
  n->name.clear();
  unrefLocked(t, p);
}

void attachLocked(node* p, const std::string& name, node* n) {
  n->parent = p;
  n->name = name;
  p->kids[name] = n;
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
  if (auto it = p->kids.find(name); it != p->kids.end()) {
    node* k = it->second;
    if (k->type == type) {
      if (k->lookups++ == 0) k->refs++;
      return k->ino;
    }
    detachLocked(t, k);   // another type behind the same name: a new number
  }
  auto n = std::make_unique<node>();
  n->ino = nextIno.fetch_add(1) + 1;
  n->type = type;
  n->lookups = 1;
  n->refs = 1;
  attachLocked(p, name, n.get());
  uint64_t ino = n->ino;
  t.byIno.emplace(ino, std::move(n));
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
  auto it = p->kids.find(std::string(name));
  if (it == p->kids.end()) return 0;
  if (type) *type = it->second->type;
  return it->second->ino;
}

void kidInos(uint64_t parent, const dirEntries& entries, size_t from, size_t n, std::vector<uint64_t>& out) {
  out.assign(std::min(n, entries.size() - std::min(from, entries.size())), 0);
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  if (!p) return;
  for (size_t i = 0; i < out.size(); i++) {
    auto it = p->kids.find(entries[from + i].name);
    if (it != p->kids.end()) out[i] = it->second->ino;
  }
}

std::vector<std::string> kidNames(uint64_t dir) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  std::vector<std::string> out;
  if (node* d = findLocked(t, dir)) {
    for (const auto& kv : d->kids) out.push_back(kv.first);
  }
  return out;
}

void unlinked(uint64_t parent, const std::string& name) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  if (!p) return;
  if (auto it = p->kids.find(name); it != p->kids.end()) detachLocked(t, it->second);
}

void renamed(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
             unsigned flags) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* p = findLocked(t, parent);
  node* q = findLocked(t, newParent);
  if (!p || !q) return;
  auto it = p->kids.find(name);
  node* moved = it == p->kids.end() ? nullptr : it->second;
  auto jt = q->kids.find(newName);
  node* target = jt == q->kids.end() ? nullptr : jt->second;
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

bool noteOpen(uint64_t ino, fileHandle* h, uint64_t epoch) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* n = findLocked(t, ino);
  if (!n) return false;
  n->open.push_back(h);
  bool keep = n->cachedAt == epoch;
  n->cachedAt = epoch;
  return keep;
}

void noteClosed(uint64_t ino, fileHandle* h) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  if (node* n = findLocked(t, ino)) {
    std::erase(n->open, h);
    if (n->open.empty()) n->lockAnchor.reset();
  }
}

void rehome(uint64_t ino, const std::string& local) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* n = findLocked(t, ino);
  if (!n) return;
  for (fileHandle* h : n->open) {
    if (!h->base) continue;
    ufd fd;
    uint32_t keep = h->flags & ~static_cast<uint32_t>(O_TRUNC | O_CREAT | O_EXCL);
    if (openPath(local, keep, fd) != 0) continue;   // stays on what it had; nothing better
    h->cur.store(fd.get(), std::memory_order_release);
    h->fds.push_back(std::move(fd));
    h->base = false;
  }
}

int lockFdOf(uint64_t ino, fileHandle* h, int& err) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  err = 0;
  if (h->lock.get() >= 0) return h->lock.get();
  node* n = findLocked(t, ino);
  if (!n) {
    err = ENOENT;
    return -1;
  }
  if (n->lockAnchor.get() < 0) {
    int a = ::memfd_create("vorn-lock", MFD_CLOEXEC);
    if (a < 0) {
      err = errno;
      return -1;
    }
    n->lockAnchor.reset(a);
  }
  // A second open of the same file gives a description of its own: its own lock owner.
  std::string self = "/proc/self/fd/" + std::to_string(n->lockAnchor.get());
  int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  h->lock.reset(fd);
  return fd;
}

int onOpenFile(uint64_t ino, const std::function<int(int fd)>& fn) {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  node* n = findLocked(t, ino);
  if (!n || n->open.empty()) return ENOENT;
  return fn(n->open.front()->fd());
}

size_t nodeCount() {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  return t.byIno.size();
}

void resetNodes() {
  nodeTable& t = nodes();
  std::lock_guard lk(t.mu);
  std::vector<node*> kids;
  for (auto& [name, k] : t.root->kids) kids.push_back(k);
  for (node* k : kids) {
    k->parent = nullptr;
    t.root->refs--;
  }
  t.root->kids.clear();
  for (auto it = t.byIno.begin(); it != t.byIno.end();) {
    if (it->second.get() == t.root) ++it;
    else it = t.byIno.erase(it);
  }
  t.root->refs = 1;
}

}  // namespace vorn
