#pragma once
// The overlay: the writable tree the mounted file system shows over Vorn's base tree. It holds
// a node only for what it must remember (changed, moved or created entries and the directories
// on their way); every other path is seen through to the base tree at the base path that find
// computes. Paths given here are overlay paths: absolute, "/" the root. Errors are positive
// errno values, 0 for success; checks run in a fixed order and the first failure decides.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base.h"
#include "rpc.h"
#include "view.h"

namespace vorn {

// One node of the overlay tree. A parent owns its children through kids; parent is a plain
// back reference. Every field is under overlay.mu.
struct onode {
  std::string name;                  // name in the parent; empty for the root
  onode* parent = nullptr;           // null for the root and for detached nodes
  uint8_t kind = 0;                  // 0 file, 1 dir, 2 link
  std::string base;                  // base path shown; "/" for the root; empty when made here
  std::string key;                   // Vorn's key of the base entry; the root's is learned by keyOf
  std::string fromKey;               // key of the directory it was found in when made explicit
  std::string fromName;              // the name it had there
  std::string tmp;                   // temporary name the edit list gives a new directory
  std::string backing;               // own local file once it has one (new file or clone)
  std::vector<std::string> sorted;   // names of kids in byte order; empty whenever kids changed
  bool sealed = false;               // the entry itself may not change
  bool fixed = false;                // its contents may not change
  std::string target;                // target of a link made here
  uint32_t mode = 0;                 // permission bits (low 12 bits) when modeSet
  bool modeSet = false;
  double mtime = 0;                  // seconds since the epoch when mtimeSet
  bool mtimeSet = false;
  double made = 0;                   // when made here; 0 for nodes taken from the base
  double touched = 0;                // when its entries last changed; shown only, never reported
  std::map<std::string, std::string> xset;                 // extended attributes set here
  std::map<std::string, std::unique_ptr<onode>, std::less<>> kids;   // children (directories only)
  std::set<std::string> gone;                              // hidden base names
  std::map<std::string, std::string> goneKey;              // key of a hidden base entry, if known
};

onode newRoot();   // dir, base "/", nothing else; touches no shared state

// One mutex over the whole tree. Every acquisition moves epoch on, so work that let go of it
// while Vorn answered can tell whether anyone else had the tree meanwhile; holdsTree tells the
// channel that the calling thread has it.
class treeMutex {
 public:
  void lock() {
    m_.lock();
    holdsTree = true;
    epoch++;
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    holdsTree = true;
    epoch++;
    return true;
  }
  void unlock() {
    holdsTree = false;
    m_.unlock();
  }
  uint64_t epoch = 0;   // under the mutex
 private:
  std::mutex m_;
};

// A copy-up: the one request asking Vorn for a copy of a base file. Whoever comes while it is
// out waits for it, and any work that finds it done takes the copy for the node showing that
// base file. The work that made it asks with nothing else of its own outstanding and finishes
// it before it retakes the tree, so no work waits while it holds one another waits for.
struct cloneJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;   // under mu, as are the two below
  int err = 0;
  std::string copy;
  void finish(int e, std::string c) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = e;
      copy = std::move(c);
    }
    cv.notify_all();
  }
};

// Lock order, left before right, never the reverse:
//   overlay.mu -> one of {listMu, inflightMu, scanTimes.mu, viewState.mu, hostLink.mu}
//   -> counters.mu -> examples.mu.
// No request to Vorn is ever awaited with overlay.mu held, on any path (the channel checks it
// in debug and sanitizer builds): work under it runs through withTree, which lets go of it for
// every request and every wait and redoes the work when someone else had the tree meanwhile.
// hostLink.mu covers the write of one message.
// overlay.mu is not re-entrant: a public operation below never calls another public one.
struct overlayState {
  treeMutex mu;
  onode tree = newRoot();             // under mu; reset puts a fresh newRoot() in its place
  std::map<std::string, std::shared_ptr<cloneJob>> cloning;   // under mu; by base path
};

extern overlayState overlay;

// Work on the tree under overlay.mu that may ask Vorn. Every request lets go of the lock while
// Vorn answers; when someone else took the lock meanwhile, the work is thrown back
// (treeRestart) and run again from the start, replaying the answers it already had, so nothing
// found before the wait is trusted after it. A replay that an invalidation overtook is asked
// again. Each pass thus ends with one answer more than the last, all of them fetched without
// the lock, and the pass that needs none new is a short one under the lock: the work always
// ends, and never keeps the lock while Vorn answers. Work must change the tree only after its
// last request, or in steps that are the same when redone (making nodes explicit). A caller
// that gave up ends the work with EINTR.
class treeWork : public waitGuard {
 public:
  treeWork();
  ~treeWork() override;
  treeWork(const treeWork&) = delete;
  treeWork& operator=(const treeWork&) = delete;
  void begin();              // takes the lock for one pass
  void end();                // the work is over: ends its copy-ups and lets go of the lock
  bool owns(const std::shared_ptr<cloneJob>& j) const;
  void own(const std::string& base, std::shared_ptr<cloneJob> j);
  void keep();               // see keepTree

  bool replay(const std::string& key, msg& reply, int& err, uint64_t& seq) override;
  bool release() override;
  void reacquire() override;
  void remember(const std::string& key, const msg& reply, int err, uint64_t seq) override;
  [[noreturn]] void gaveUp() override;

 private:
  struct answer {
    msg reply;
    int err = 0;
    uint64_t seq = 0;
  };
  std::unique_lock<treeMutex> lk_;
  std::map<std::string, answer> memo_;
  std::map<std::string, std::shared_ptr<cloneJob>> jobs_;
  waitGuard* prev_;
  uint64_t seen_ = 0;
  bool kept_ = false;   // keepTree: never let go again
  bool (*cancelled_)(void*) = nullptr;   // the caller's probe, set aside while kept
};
struct treeRestart {};
struct treeGaveUp {};

template <typename F>
int withTree(F&& body) {
  treeWork w;
  for (;;) {
    w.begin();
    try {
      int r = body();
      w.end();
      return r;
    } catch (const treeRestart&) {
    } catch (const treeGaveUp&) {
      w.end();
      return EINTR;
    }
  }
}

// ---- Tree and lookup. Everything here except parts needs overlay.mu held. ----

std::vector<std::string> parts(std::string_view path);   // "/" and "" give none; "." is a name

struct found {
  onode* n = nullptr;    // the node, or null
  std::string base;      // with no node and not gone: the base path to ask
  bool gone = false;     // hidden, or below something that cannot hold it
};
// Walks the tree only; never asks Vorn.
found find(std::string_view path);

bool sealed(std::string_view path);          // the entry itself is protected
bool fixedContents(std::string_view path);   // its contents (or itself) are protected
bool sealedIn(std::string_view path);        // fixedContents of its directory, or sealed
// Whether dir shows an entry named name; type gets its file-type bits.
bool hasChild(onode& dir, const std::string& name, uint32_t& type);
// Makes every component of path a node and gives the last (the root for "/").
[[nodiscard]] int makeExplicit(std::string_view path, onode*& out);
// makeExplicit, then ENOTDIR unless a directory.
[[nodiscard]] int folder(std::string_view path, onode*& out);
void hide(onode& dir, const std::string& name, const std::string& key);
// The paths whose entries a tree shows otherwise than the base does, for what a reset must
// drop: every node that is more than a base entry made explicit on the way to a change, and
// every hidden name. Needs overlay.mu, or a tree nobody else has.
std::vector<std::string> changedPaths(const onode& root);
// The node's key; for the root, learned from Vorn on first need.
std::string keyOf(onode& n);

// ---- Reads. ----

// Fills st; type gets the file-type bits. Asks the base view without the lock for a path
// without a node.
[[nodiscard]] int attr(const std::string& path, struct stat& st, uint32_t& type);
// from, when given, is the base directory whose listing the entries marked base come from.
[[nodiscard]] int list(const std::string& path, dirEntries& out, std::string* from = nullptr);
// local, when given, gets the node's own file the descriptor is of; "" when it is Vorn's file.
[[nodiscard]] int open(const std::string& path, uint32_t flags, ufd& out, std::string* local = nullptr);
// The node's own file, "" when it has none (nothing is made or asked).
[[nodiscard]] int ownFile(const std::string& path, std::string& local);
// Copy-ups so far: a change tells that some file got its own copy.
extern std::atomic<uint64_t> copies;
[[nodiscard]] int readlink(const std::string& path, std::string& target);
[[nodiscard]] int getxattr(const std::string& path, const std::string& name, std::string& value);
[[nodiscard]] int listxattr(const std::string& path, std::vector<std::string>& names);
// The base directory an untouched path shows; false for gone paths and nodes (root included).
bool basePathOf(const std::string& path, std::string& base);

// Lock-held twins and helpers.
[[nodiscard]] int attrOfNode(onode& n, struct stat& st);
[[nodiscard]] int listLocked(const std::string& path, dirEntries& out, std::string* from = nullptr);
// The node's local file, cloned from the base on first need (copy-up).
[[nodiscard]] int writable(const std::string& path, std::string& local);
// open's body; own gets the node's own file the descriptor is of, "" for Vorn's file.
[[nodiscard]] int openLocked(const std::string& path, uint32_t flags, ufd& out, std::string& own);
// Re-homes n and its subtree when Vorn reports its base moved; true when it did.
bool follow(onode& n);

// ---- Changes. ----


struct change {
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;     // permission bits
  std::optional<double> mtime;      // seconds since the epoch
};

[[nodiscard]] int mkdir(const std::string& path, uint32_t bits);
// local gets the entry's local file: a new one, or the existing entry's own copy. With opened,
// a new file is made open with flags (O_CREAT, O_EXCL and O_TRUNC aside) and its descriptor put
// there, which saves opening it again; opened stays empty for an existing entry.
[[nodiscard]] int create(const std::string& path, uint32_t bits, bool exclusive, std::string& local,
                         ufd* opened = nullptr, uint32_t flags = 0);
[[nodiscard]] int remove(const std::string& path, bool dir);
// Only RENAME_NOREPLACE and RENAME_EXCHANGE are looked at.
[[nodiscard]] int rename(const std::string& from, const std::string& to, unsigned flags);
[[nodiscard]] int symlink(const std::string& path, const std::string& target);
// A call with nothing to change still makes the node.
[[nodiscard]] int setattr(const std::string& path, const change& c);
// flags: XATTR_CREATE (EEXIST when the attribute is there) or XATTR_REPLACE (ENODATA when not).
[[nodiscard]] int setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int flags = 0);
[[nodiscard]] int removexattr(const std::string& path, const std::string& name);
// A whole directory tree in one step; what lies inside is not examined (see basesWithin).
[[nodiscard]] int removeTree(const std::string& path);
// The base directories whose entries show inside the tree at path (its own included), for
// asking Vorn what is sealed there; true when a node inside is itself sealed.
bool basesWithin(const std::string& path, std::vector<std::string>& bases);

// Whether dir's base directory has an entry named name, and its key. Asked before a change, so
// that the change itself (detach, attach) needs nothing of Vorn.
struct shadow {
  bool has = false;
  std::string key;
};
shadow shadowOf(onode& dir, const std::string& name);

// Lock held; neither asks Vorn. detach takes the child out of the tree (dropped with its subtree
// unless the caller keeps what it returns) and hides the base entry s tells of; attach takes
// ownership of n under name, hiding for good the base entry s tells of, which it replaces.
std::unique_ptr<onode> detach(onode& dir, const std::string& name, const shadow& s);
void attach(onode& dir, const std::string& name, std::unique_ptr<onode> n, const shadow& s);

// How changes that did not come through the kernel reach its caches: the node layer installs
// its sender when it starts; until then nothing is sent. Both invalidate the inodes at dirs, then
// the entries at entries, by overlay path: now, or on a task of their own. Callers hold no lock.
struct kernelCaches {
  void (*now)(const std::vector<std::string>& dirs, const std::vector<std::string>& entries) = nullptr;
  void (*later)(std::vector<std::string> dirs, std::vector<std::string> entries) = nullptr;
};
void setKernelCaches(kernelCaches k);
void touchLater(std::vector<std::string> dirs, std::vector<std::string> entries);

// The kernel-cache invalidations one host-driven request owes (a question's operations, a shim
// request), sent once at its end. Local to its request; no lock.
struct touchSet {
  std::vector<std::string> dirs;      // paths whose inode is invalidated
  std::vector<std::string> entries;   // paths whose entry in the parent is invalidated
  void add(const std::vector<std::string>& d, const std::vector<std::string>& e);
  // Through the installed sender: repeated dirs go once; above 4096 invalidations the work
  // moves to a task of its own.
  void flush();
};

// ---- Questions from Vorn, and the operations it runs through the overlay. The questions hold
// overlay.mu only briefly themselves and never while waiting for Vorn. ----

// Routes one question by its "q", counting and timing it; the object sent back as "r".
nlohmann::json answer(const nlohmann::json& q);
nlohmann::json answerOp(const nlohmann::json& req);      // one operation, invalidations sent
nlohmann::json answerBatch(const nlohmann::json& ops);   // {"failed": [[index, NAME], ...]}
// One operation; what the kernel must drop on success goes into set, unsent.
nlohmann::json answerOpInto(const nlohmann::json& req, touchSet& set);

// Breadth-first below start, one bulk listing fetch per level. The error of listing start, else 0.
[[nodiscard]] int walk(const std::string& start, bool files, bool frames, bool units,
                       std::vector<std::string>& paths, std::vector<std::string>& kept);
bool isPackage(const std::string& path);   // from cached listings only; never asks Vorn

nlohmann::json table();   // {"moved", "removed", "made", "edited"}; null for an empty list
nlohmann::json edits();   // {"edits", "moves"}; names new directories for good ("t1", ...)
nlohmann::json resolve(const std::string& path);
// For each base path, the overlay paths that show its entry now, moved or not; none where the
// overlay hides it or put another entry in its place.
std::vector<std::vector<std::string>> shownAt(const std::vector<std::string>& bases);
// Throws the whole overlay away; the caches it touched are dropped after the swap.
void reset();

// Restores the tree from the journal at path (made when missing) and records every change in it
// from then on; before the mount, once. 0, or an errno with problem saying what failed.
[[nodiscard]] int startJournal(const std::string& path, std::string& problem);

}  // namespace vorn
