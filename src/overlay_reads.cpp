// Reads of the merged view: attributes, listings, opens (with copy-up), links, xattrs.
#include "overlay.h"

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <unordered_map>

#include "overlay_in.h"
#include "rpc.h"

namespace vorn {

// Answers reads of a tree of changed nodes laid over a base that is asked by path. Each request
// looks its path up with find: a node answers from its local backing file, its own record or its
// base entry, and a path without a node falls through to the base. attr and list carry that base
// path out of withTree and ask the base afterwards. Opening for write goes through writable, which
// gives the node a local copy first and may throw treeRestart, after which nothing found earlier
// in the tree can be relied on.
std::atomic<uint64_t> copies{0};

namespace {

void timesFrom(double t, struct stat& st) {
  st.st_atim = st.st_mtim = st.st_ctim = timeOf(t);
}

// The records shown for nodes whose attributes come from nowhere else.
void goneDir(struct stat& st) {
  st = {};
  st.st_size = 4096;
  st.st_mode = 0040755;
  st.st_nlink = 2;
}

void madeRecord(const onode& n, struct stat& st) {
  st = {};
  if (n.kind == 2) {
    st.st_mode = 0120777;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(n.target.size());
    // A link shows whole seconds only: made at 12.75 it reads 12 with no nanoseconds.
    timespec t{timeOf(n.made).tv_sec, 0};
    st.st_atim = st.st_mtim = st.st_ctim = t;
    return;
  }
  if (n.kind == 1) {
    st.st_mode = 0040755;
    st.st_nlink = 2;
    st.st_size = 4096;
  } else {
    st.st_mode = 0100644;
    st.st_nlink = 1;
  }
  st.st_blksize = 4096;
  timesFrom(n.made, st);
}

// Moves base paths at or below from to to. With from /a and to /b, /a/x becomes /b/x, while /ab
// stays because no slash follows the prefix. The root is handled apart so that no double slash
// arises. Kids are visited even when their parent did not match, since a node moved in has a base
// of its own.
void rebase(onode& n, const std::string& from, const std::string& to) {
  if (n.base == from) {
    n.base = to;
  } else if (!n.base.empty()) {
    bool below = from == "/" ? n.base[0] == '/'
                             : n.base.size() > from.size() && n.base.compare(0, from.size(), from) == 0 &&
                                   n.base[from.size()] == '/';
    if (below) {
      std::string rest = from == "/" ? n.base : n.base.substr(from.size());
      n.base = to == "/" ? rest : to + rest;
    }
  }
  for (auto& [name, kid] : n.kids) rebase(*kid, from, to);
}

}  // namespace

// Asks by key where the base entry stands now. True means n.base has changed, so callers try their
// base request once more; false covers no key, a failed call and an unchanged place.
bool follow(onode& n) {
  if (n.key.empty()) return false;
  msg r;
  if (call("where", json{{"k", n.key}}, r) != 0) return false;
  std::string p = str(r.j, "p");
  if (p.empty() || p == n.base) return false;
  // A copy is needed: rebase overwrites n.base and then still compares the kids against the old
  // path.
  std::string old = n.base;
  rebase(n, old, p);
  journal({logTree(n)});
  return true;
}

int attrOfNode(onode& n, struct stat& st) {
  if (!n.backing.empty()) {
    if (int err = statLocal(n.backing, st)) return err;
  } else if (n.kind == 2 && (!n.target.empty() || n.base.empty())) {
    madeRecord(n, st);
  } else if (!n.base.empty()) {
    // A base link that was only moved or re-attributed keeps its base attributes.
    uint32_t type = 0;
    std::string key;
    int err = baseAttr(n.base, st, type, key);
    // Only ENOENT can mean that the entry moved, so other errors are not retried.
    if (err == ENOENT && follow(n)) err = baseAttr(n.base, st, type, key);
    if (err) {
      if (n.kind != 1) return err;
      goneDir(st);
    }
  } else {
    madeRecord(n, st);
  }
  // The type bits come from the node's kind and only the permission bits from the stored mode, so
  // a set mode cannot turn a file into a directory.
  if (n.modeSet) st.st_mode = modeOf(n.kind) | (n.mode & 07777);
  // This goes before the touched time, which replaces it when both are present.
  if (n.mtimeSet) st.st_mtim = timeOf(n.mtime);
  // Tools that cache a directory by its time must see its entries change.
  if (n.touched > 0) st.st_mtim = st.st_ctim = timeOf(n.touched);
  return 0;
}

int attr(const std::string& path, struct stat& st, uint32_t& type) {
  if (int err = nameCheck(path)) return err;
  type = 0;
  std::string base;
  int err = withTree([&] {
    found f = find(path);
    if (f.gone) return ENOENT;
    if (!f.n) {
      base = std::move(f.base);
      return 0;
    }
    if (int e = attrOfNode(*f.n, st)) return e;
    type = modeOf(f.n->kind);
    return 0;
  });
  // An empty base means the node has already answered.
  if (err || base.empty()) return err;
  std::string key;
  return baseAttr(base, st, type, key);   // untouched: no lock needed
}

int list(const std::string& path, dirEntries& out, std::string* from) {
  if (int err = nameCheck(path)) return err;
  std::string base;
  int err = withTree([&] {
    found f = find(path);
    if (f.gone || f.n) return listLocked(path, out, from);
    base = std::move(f.base);
    return 0;
  });
  if (err || base.empty()) return err;
  if (from) *from = base;
  return baseList(base, out);
}

// Needs the tree held. Entries come in three steps: the base listing less what is hidden, sidecars
// of files shown away from their base place, then the node's own kids.
int listLocked(const std::string& path, dirEntries& out, std::string* from) {
  out.clear();
  if (from) from->clear();
  found f = find(path);
  if (f.gone) return ENOENT;
  if (!f.n) {
    if (from) *from = f.base;
    return baseList(f.base, out);
  }
  onode& n = *f.n;
  if (n.kind != 1) return ENOTDIR;

  if (!n.base.empty()) {
    dirEntries baseEnts;
    int err = baseList(n.base, baseEnts);
    if (err == ENOENT && follow(n)) {
      baseEnts.clear();
      err = baseList(n.base, baseEnts);
    }
    if (err && err != ENOENT) return err;
    // A base directory that is gone counts as empty, so the kids are still listed.
    if (err) baseEnts.clear();
    if (from) *from = n.base;
    for (auto& e : baseEnts) {
      // A kid of the same name is listed further down, so the base entry is dropped here to avoid
      // showing the name twice.
      if (n.gone.contains(e.name) || n.kids.contains(e.name)) continue;
      std::string owner, suffix;
      if (sidecarOf(e.name, owner, suffix)) {
        if (n.gone.contains(owner)) continue;
        // The sidecar belongs to the base owner. If the owner's name now shows another entry, say
        // /other/a in place of /d/a, or a new file without a base, it is left out.
        if (auto it = n.kids.find(owner); it != n.kids.end() && it->second->base != joinPath(n.base, owner))
          continue;
      }
      out.push_back(std::move(e));
    }
  }

  // Sidecars travel with files moved here or renamed.
  std::unordered_map<std::string, std::map<std::string, std::vector<std::string>>> indexes;
  for (auto& [name, kid] : n.kids) {
    if (kid->kind != 0 || kid->base.empty()) continue;
    // A file still at its own base place had its sidecars in the base listing above.
    if (!n.base.empty() && kid->base == joinPath(n.base, name)) continue;
    std::string dir = dirOf(kid->base);
    auto it = indexes.find(dir);
    // Each source directory is indexed once per listing, however many files came from it.
    if (it == indexes.end()) it = indexes.emplace(dir, sidecarIndex(dir)).first;
    auto sit = it->second.find(nameOf(kid->base));
    if (sit == it->second.end()) continue;
    for (const std::string& suffix : sit->second) {
      // A file renamed from a to b with suffix .x shows its sidecar as .b.x.
      std::string side = "." + name + suffix;
      if (!n.kids.contains(side)) out.push_back({side, 0100000, false});
    }
  }

  // Names are kept between listings and rebuilt only when empty, so a name added to kids stays
  // unseen until sorted is emptied or given it. Names no longer in kids are skipped below.
  if (n.sorted.empty()) {
    n.sorted.reserve(n.kids.size());
    for (auto& [name, kid] : n.kids) n.sorted.push_back(name);   // map order is byte order
  }
  for (const std::string& name : n.sorted) {
    auto it = n.kids.find(name);
    if (it != n.kids.end()) out.push_back({name, modeOf(it->second->kind), false});
  }
  return 0;
}

// Gives the local file that a write to path goes to, copying the base file on first use. Needs a
// current work of withTree, because the copy is made with the lock let go.
int writable(const std::string& path, std::string& local) {
  local.clear();
  if (baseSidecar(path, find(path))) return EROFS;
  if (sealed(path)) return EPERM;
  onode* n = nullptr;
  if (int err = makeExplicit(path, n)) return err;
  if (n->kind == 1) return EISDIR;
  if (!n->backing.empty()) {
    local = n->backing;
    return 0;
  }
  if (n->base.empty()) return EIO;
  treeWork* w = currentWork();
  if (!w) return EIO;   // a copy-up is asked only with the lock let go
  std::string base = n->base;
  auto take = [&](const std::string& copy) {
    n->backing = copy;
    journal({logPath(path)});
    local = copy;
    copies++;
    return 0;
  };
  // One copy per file: whoever comes while another asks for it waits for that answer, and
  // takes the copy when it comes, whichever node shows that file by then.
  if (auto it = overlay.cloning.find(base); it != overlay.cloning.end()) {
    std::shared_ptr<cloneJob> job = it->second;
    bool done;
    int err;
    std::string copy;
    {
      std::lock_guard jl(job->mu);
      done = job->done;
      err = job->err;
      copy = job->copy;
    }
    if (!done) {
      waitScope& ws = thisWait();
      (void)waitOutside([&] {
        std::unique_lock jl(job->mu);
        // The wait wakes every 5 ms so that a cancelled request can leave before the copy is done.
        while (!job->cv.wait_for(jl, std::chrono::milliseconds(5), [&] { return job->done; }))
          if (ws.cancelled && ws.cancelled(ws.arg)) return;
      });
      // The lock was let go during the wait, so n and it may be stale; the restart looks
      // everything up again.
      throw treeRestart{};   // the copy is there to be taken now, or the other request failed
    }
    overlay.cloning.erase(it);
    if (!err) return take(copy);
    // A work that meets its own failed request again after a restart returns that error instead of
    // asking without end.
    if (w->owns(job)) return err;
    // Another work's request failed: this one asks for itself.
  }
  auto job = std::make_shared<cloneJob>();
  // The job must be listed before the lock is let go, or a second writer of this base file would
  // start another copy.
  overlay.cloning.emplace(base, job);
  w->own(base, job);
  int err = EIO;
  std::string copy;
  // The job ends before the tree is retaken: a work thrown back here waits for no one while
  // others may wait for its copy.
  bool asked = waitOutside([&] {
    err = baseClone(base, copy);
    job->finish(err, copy);
  });
  // Without this, others already waiting on the job would never see it done.
  if (!asked) job->finish(EIO, {});
  // Nobody had the tree meanwhile: n is as it was.
  if (auto it = overlay.cloning.find(base); it != overlay.cloning.end() && it->second == job)
    overlay.cloning.erase(it);
  if (!asked) return EIO;
  if (err) return err;
  return take(copy);
}

int open(const std::string& path, uint32_t flags, ufd& out, std::string* local) {
  if (int err = nameCheck(path)) return err;
  std::string own;
  int err = withTree([&] {
    own.clear();
    return openLocked(path, flags, out, own);
  });
  // On success an empty string tells the caller that the file was opened from the base; on failure
  // local is left alone.
  if (!err && local) *local = std::move(own);
  return err;
}

int openLocked(const std::string& path, uint32_t flags, ufd& out, std::string& own) {
  int err = 0;
  if (writes(flags)) {
    err = writable(path, own);
    if (!err) err = openPath(own, flags, out);
  } else {
    found f = find(path);
    if (f.gone) return ENOENT;
    if (!f.n) {
      err = baseOpen(f.base, flags, out);
    } else if (f.n->kind == 1) {
      return EISDIR;
    } else if (!f.n->backing.empty()) {
      own = f.n->backing;
      err = openPath(own, flags, out);
    } else if (!f.n->base.empty()) {
      err = baseOpen(f.n->base, flags, out);
    } else {
      return EIO;
    }
  }
  return err;
}

// Success with an empty local means the path exists but has no local file of its own.
int ownFile(const std::string& path, std::string& local) {
  local.clear();
  std::lock_guard lk(overlay.mu);
  found f = find(path);
  if (f.n && f.n->kind == 0) local = f.n->backing;
  return f.n || !f.gone ? 0 : ENOENT;
}

int readlink(const std::string& path, std::string& target) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    target.clear();
    found f = find(path);
    if (f.gone) return ENOENT;
    if (!f.n) return baseReadlink(f.base, target);
    if (f.n->kind != 2) return EINVAL;
    // A link that was only moved has no target of its own, so the base is asked.
    if (f.n->target.empty() && !f.n->base.empty()) return baseReadlink(f.n->base, target);
    target = f.n->target;
    return 0;
  });
}

// Only attributes set on the node are known here; the base is not asked, so an untouched path
// gives ENODATA.
int getxattr(const std::string& path, const std::string& name, std::string& value) {
  if (int err = nameCheck(path)) return err;
  value.clear();
  std::lock_guard lk(overlay.mu);
  found f = find(path);
  if (f.gone) return ENOENT;
  if (!f.n) return ENODATA;
  auto it = f.n->xset.find(name);
  if (it == f.n->xset.end()) return ENODATA;
  value = it->second;
  return 0;
}

int listxattr(const std::string& path, std::vector<std::string>& names) {
  if (int err = nameCheck(path)) return err;
  names.clear();
  std::lock_guard lk(overlay.mu);
  found f = find(path);
  if (f.gone) return ENOENT;
  if (f.n)
    for (auto& [name, value] : f.n->xset) names.push_back(name);
  return 0;
}

// True only for a path without a node; a node gives false even if it has a base.
bool basePathOf(const std::string& path, std::string& base) {
  base.clear();
  std::lock_guard lk(overlay.mu);
  found f = find(path);
  if (f.gone || f.n) return false;
  base = std::move(f.base);
  return true;
}

}  // namespace vorn
