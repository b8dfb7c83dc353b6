// The overlay tree: lookup, protection rules and the making of explicit nodes.
#include "overlay.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "overlay_in.h"

namespace vorn {

// Holds the one overlay tree and the ground rules for using it. treeWork runs a pass over the tree
// under overlay.mu, lets go of the lock around a wait and throws the pass back when another thread
// got in between. find turns an overlay path into a node, a base path or "gone", and the
// protection checks build on it. makeExplicit turns the base entries along a path into nodes, so
// that they can hold changes. changedPaths later reads the differences from the base back out of
// the tree.
overlayState overlay;

treeWork::treeWork() : lk_(overlay.mu, std::defer_lock), prev_(thisWait().guard) { thisWait().guard = this; }

// With no copy-ups left, lk_'s own destructor lets go of the lock after this body. Unfinished ones
// need end, or whoever waits on them would never be woken.
treeWork::~treeWork() {
  thisWait().guard = prev_;
  if (cancelled_) thisWait().cancelled = cancelled_;
  if (!jobs_.empty()) end();
}

void treeWork::begin() {
  // After a restart the lock is still held, because reacquire throws only once it has retaken it;
  // locking it again here would throw.
  if (!lk_.owns_lock()) lk_.lock();
}

void treeWork::end() {
  if (!jobs_.empty()) {
    if (!lk_.owns_lock()) lk_.lock();
    // A copy nobody took for its node is not kept for later: the file may change meanwhile.
    for (auto& [base, j] : jobs_) {
      // Only an entry that still points to this very job is dropped; a later job under the same
      // base path stays.
      if (auto it = overlay.cloning.find(base); it != overlay.cloning.end() && it->second == j)
        overlay.cloning.erase(it);
      j->finish(EINTR, {});   // only when the request never went out
    }
    jobs_.clear();
  }
  if (lk_.owns_lock()) lk_.unlock();
}

bool treeWork::owns(const std::shared_ptr<cloneJob>& j) const {
  for (auto& [base, mine] : jobs_)
    if (mine == j) return true;
  return false;
}

void treeWork::own(const std::string& base, std::shared_ptr<cloneJob> j) { jobs_[base] = std::move(j); }

bool treeWork::replay(const std::string& key, msg& reply, int& err, uint64_t& seq) {
  auto it = memo_.find(key);
  if (it == memo_.end()) return false;
  reply = it->second.reply;
  err = it->second.err;
  seq = it->second.seq;
  return true;
}

bool treeWork::release() {
  if (kept_ || !lk_.owns_lock()) return false;
  seen_ = overlay.mu.epoch;
  lk_.unlock();
  return true;
}

void treeWork::reacquire() {
  if (lk_.owns_lock()) return;
  lk_.lock();
  // Retaking the lock moves epoch on by one itself. If release saw 7, finding 8 means nobody came
  // between; 9 or more means the tree may have changed, and nodes found before the wait may be
  // dangling.
  if (overlay.mu.epoch != seen_ + 1) throw treeRestart{};
}

void treeWork::remember(const std::string& key, const msg& reply, int err, uint64_t seq) {
  memo_[key] = {reply, err, seq};
}

void treeWork::gaveUp() { throw treeGaveUp{}; }

void treeWork::keep() {
  kept_ = true;
  // The probe is set aside so that a caller giving up cannot break off the work halfway through
  // its changes; the destructor puts it back. The test keeps a second call from overwriting the
  // saved probe with null.
  if (thisWait().cancelled) cancelled_ = std::exchange(thisWait().cancelled, nullptr);
}

// Null both when no guard is set and when the guard is of another type; keepTree then does
// nothing.
treeWork* currentWork() { return dynamic_cast<treeWork*>(thisWait().guard); }

void keepTree() {
  if (treeWork* w = currentWork()) w->keep();
}

onode newRoot() {
  onode r;
  r.kind = 1;
  r.base = "/";
  return r;
}

std::vector<std::string> parts(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string dirPart(std::string_view path) {
  auto ps = parts(path);
  std::string d = "/";
  for (size_t i = 0; i + 1 < ps.size(); i++) d = joinPath(d, ps[i]);
  return d;
}

std::string lastPart(std::string_view path) {
  auto ps = parts(path);
  return ps.empty() ? std::string() : ps.back();
}

int nameCheck(std::string_view path) {
  constexpr size_t nameMax = 255;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j - i > nameMax) return ENAMETOOLONG;
    i = j + 1;
  }
  return 0;
}

std::string randomID() {
  unsigned char b[16];
  // getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop goes on
  // until all 16 are filled.
  for (size_t got = 0; got < sizeof b;) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("no random source: %s", strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  char out[40];
  char* p = out;
  for (int i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 group the digits 8-4-4-4-12: 36 characters, and the
    // closing NUL of the last snprintf still fits in out.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    p += std::snprintf(p, 3, "%02X", b[i]);
  }
  return std::string(out, p);
}

bool baseSidecar(std::string_view path, const found& f) {
  if (f.gone || !isSidecar(lastPart(path))) return false;
  // A node under a sidecar name is an ordinary entry unless it was taken from a base sidecar.
  return !f.n || (!f.n->base.empty() && isSidecar(nameOf(f.n->base)));
}

found find(std::string_view path) {
  found r;
  onode* cur = &overlay.tree;
  auto ps = parts(path);
  for (size_t i = 0; i < ps.size(); i++) {
    const std::string& c = ps[i];
    if (auto it = cur->kids.find(c); it != cur->kids.end()) {
      cur = it->second.get();
      continue;
    }
    std::string owner, suffix;
    // Sidecar rules hold only for the last component, and only when the name has no node and is
    // not hidden itself. The sidecar then follows its owner: moved with it, hidden with it.
    if (i + 1 == ps.size() && cur->kind == 1 && sidecarOf(c, owner, suffix) && !cur->gone.contains(c)) {
      if (auto it = cur->kids.find(owner); it != cur->kids.end()) {
        const onode& k = *it->second;
        // An owner made here, or one that is not a file, has no base sidecar to show. Asking the
        // base under the plain name could turn up that of an unrelated entry.
        if (k.base.empty() || k.kind != 0) {
          r.gone = true;
          return r;
        }
        // The owner's base sidecar, under the name the owner has in the base tree.
        r.base = joinPath(dirOf(k.base), "." + nameOf(k.base) + suffix);
        return r;
      }
      if (cur->gone.contains(owner)) {
        r.gone = true;
        return r;
      }
    }
    // Only a directory that shows a base directory can let a name through; one made here has
    // nothing beneath its own nodes.
    if (cur->kind != 1 || cur->base.empty() || cur->gone.contains(c)) {
      r.gone = true;
      return r;
    }
    r.base = cur->base;
    // The names left over are put below the base of the last node reached. With /b showing base
    // /a, the path /b/c/d gives /a/c/d.
    for (size_t j = i; j < ps.size(); j++) r.base = joinPath(r.base, ps[j]);
    return r;
  }
  r.n = cur;
  return r;
}

bool sealed(std::string_view path) {
  found f = find(path);
  if (f.gone) return false;
  // A node answers from the flags it got when made explicit, without asking the base; an entry
  // made here has no base and is never protected.
  if (f.n) return !f.n->base.empty() && f.n->sealed;
  return baseSealed(f.base);
}

bool fixedContents(std::string_view path) {
  found f = find(path);
  if (f.gone) return false;
  if (f.n) return !f.n->base.empty() && f.n->fixed;
  bool s = false, fx = false;
  baseSeal(f.base, s, fx);
  return fx;
}

bool sealedIn(std::string_view path) { return fixedContents(dirPart(path)) || sealed(path); }

bool hasChild(onode& dir, const std::string& name, uint32_t& type) {
  type = 0;
  if (auto it = dir.kids.find(name); it != dir.kids.end()) {
    type = modeOf(it->second->kind);
    return true;
  }
  if (dir.gone.contains(name)) return false;
  std::string path, owner, suffix;
  if (dir.kind == 1 && sidecarOf(name, owner, suffix)) {
    // The same sidecar rules as find, so that what a listing hides cannot block a new entry.
    if (auto it = dir.kids.find(owner); it != dir.kids.end()) {
      const onode& k = *it->second;
      if (k.base.empty() || k.kind != 0) return false;
      path = joinPath(dirOf(k.base), "." + nameOf(k.base) + suffix);
    } else if (dir.gone.contains(owner)) {
      return false;
    }
  }
  if (path.empty()) {
    if (dir.base.empty()) return false;
    path = joinPath(dir.base, name);
  }
  struct stat st{};
  std::string key;
  return baseAttr(path, st, type, key) == 0;
}

int makeExplicit(std::string_view path, onode*& out) {
  out = nullptr;
  onode* cur = &overlay.tree;
  for (const std::string& c : parts(path)) {
    if (auto it = cur->kids.find(c); it != cur->kids.end()) {
      cur = it->second.get();
      continue;
    }
    if (cur->kind != 1) return ENOTDIR;
    if (cur->base.empty() || cur->gone.contains(c)) return ENOENT;
    std::string base = joinPath(cur->base, c);
    struct stat st{};
    uint32_t type = 0;
    std::string key;
    // Anything that may ask Vorn, here and in keyOf and baseSeal below, comes before the node is
    // linked in. A restart thus leaves no half-filled node, and the next pass walks through those
    // already made.
    if (int err = baseAttr(base, st, type, key)) return err;
    auto n = std::make_unique<onode>();
    n->name = c;
    n->parent = cur;
    n->kind = kindOf(type);
    n->base = base;
    n->key = key;
    n->fromKey = keyOf(*cur);
    n->fromName = c;
    // Fixed contents reach all the way down: each node made below such a directory is sealed and
    // fixed too, without a question to the base.
    if (cur->fixed) {
      n->sealed = n->fixed = true;
    } else {
      baseSeal(base, n->sealed, n->fixed);
    }
    onode* next = n.get();
    cur->kids[c] = std::move(n);
    // sorted must be empty whenever kids changed, or a listing could miss the new node.
    cur->sorted.clear();
    cur = next;
  }
  out = cur;
  return 0;
}

int folder(std::string_view path, onode*& out) {
  if (int err = makeExplicit(path, out)) return err;
  if (out->kind != 1) {
    out = nullptr;
    return ENOTDIR;
  }
  return 0;
}

void hide(onode& dir, const std::string& name, const std::string& key) {
  dir.gone.insert(name);
  // An unknown key leaves one recorded earlier in place.
  if (!key.empty()) dir.goneKey[name] = key;
}

namespace {

// up is the node whose kids hold n (null for the root): a root moved out of overlay.tree keeps
// its kids' parent links pointing at the instance.
void changedBelow(const onode& n, const onode* up, const std::string& path, std::vector<std::string>& out) {
  // A node is in place when its base is its parent's base plus its own name. When /a moves to /b,
  // /b still has base /a and is reported, but its child /b/c with base /a/c is not, since the
  // moved parent already covers it.
  bool inPlace = !up || (!up->base.empty() && n.base == joinPath(up->base, n.name));
  bool plain = !n.base.empty() && inPlace && n.backing.empty() && !n.modeSet && !n.mtimeSet && n.xset.empty() &&
               n.touched == 0;
  if (!plain) out.push_back(path);
  for (const std::string& g : n.gone) out.push_back(joinPath(path, g));
  for (auto& [name, kid] : n.kids) changedBelow(*kid, &n, joinPath(path, name), out);
}

}  // namespace

// Derived from the tree rather than recorded as changes happen: a name made and removed again
// leaves nothing behind, so churn costs nothing that outlives it.
std::vector<std::string> changedPaths(const onode& root) {
  std::vector<std::string> out;
  changedBelow(root, nullptr, "/", out);
  return out;
}

std::string keyOf(onode& n) {
  // newRoot leaves the key empty, so the root's is fetched here and kept. When the request fails
  // the key stays empty and the next call asks again.
  if (&n == &overlay.tree && n.key.empty()) {
    struct stat st{};
    uint32_t type = 0;
    std::string key;
    if (baseAttr("/", st, type, key) == 0) n.key = key;
  }
  return n.key;
}

}  // namespace vorn
