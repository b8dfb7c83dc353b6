#pragma once
// The overlay: the writable tree the mounted file system shows over Vorn's base tree. It holds
// a node only for what it must remember (changed, moved or created entries and the directories
// on their way); every other path is seen through to the base tree at the base path that find
// computes. Paths given here are overlay paths: absolute, "/" the root. Errors are positive
// errno values, 0 for success; checks run in a fixed order and the first failure decides.
#include <sys/stat.h>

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

#include "main.h"
#include "view.h"

namespace vorn {

struct touchSet;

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
  std::map<std::string, std::string> xset;                 // extended attributes set here
  std::map<std::string, std::unique_ptr<onode>> kids;      // children (directories only)
  std::set<std::string> gone;                              // hidden base names
  std::map<std::string, std::string> goneKey;              // key of a hidden base entry, if known
};

onode newRoot();   // dir, base "/", nothing else; touches no shared state

// Lock order, left before right, never the reverse:
//   overlay.mu -> one of {listMu, inflightMu, scanTimes.mu, viewState.mu, hostLink.mu}
//   -> counters.mu -> examples.mu.  Only overlay.mu is held while awaiting a host reply;
//   hostLink.mu covers the write of one message, never the wait.
// overlay.mu is not re-entrant: a public operation below never calls another public one.
struct overlayState {
  std::mutex mu;
  onode tree = newRoot();             // under mu; reset puts a fresh newRoot() in its place
  std::set<std::string> noted;        // under mu; overlay paths changed since start or reset
};

extern overlayState overlay;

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
void note(const std::string& path);
void note(const std::string& a, const std::string& b);
// The node's key; for the root, learned from Vorn on first need.
std::string keyOf(onode& n);

// ---- Reads. ----

// Fills st; type gets the file-type bits. Asks the base view without the lock for a path
// without a node.
[[nodiscard]] int attr(const std::string& path, struct stat& st, uint32_t& type);
[[nodiscard]] int list(const std::string& path, dirEntries& out);
[[nodiscard]] int open(const std::string& path, uint32_t flags, ufd& out);
[[nodiscard]] int readlink(const std::string& path, std::string& target);
[[nodiscard]] int getxattr(const std::string& path, const std::string& name, std::string& value);
[[nodiscard]] int listxattr(const std::string& path, std::vector<std::string>& names);
// The base directory an untouched path shows; false for gone paths and nodes (root included).
bool basePathOf(const std::string& path, std::string& base);

// Lock-held twins and helpers.
[[nodiscard]] int attrOfNode(onode& n, struct stat& st);
[[nodiscard]] int listLocked(const std::string& path, dirEntries& out);
// The node's local file, cloned from the base on first need (copy-up).
[[nodiscard]] int writable(const std::string& path, std::string& local);
// Re-homes n and its subtree when Vorn reports its base moved; true when it did.
bool follow(onode& n);

// ---- Changes. Each successful one notes the paths it changed. ----

double now();   // seconds since the epoch, with a fraction: the time changes are stamped with

struct change {
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;     // permission bits
  std::optional<double> mtime;      // seconds since the epoch
};

[[nodiscard]] int mkdir(const std::string& path, uint32_t bits);
// local gets the entry's local file: a new one, or the existing entry's own copy.
[[nodiscard]] int create(const std::string& path, uint32_t bits, bool exclusive, std::string& local);
[[nodiscard]] int remove(const std::string& path, bool dir);
// Only RENAME_NOREPLACE and RENAME_EXCHANGE are looked at.
[[nodiscard]] int rename(const std::string& from, const std::string& to, unsigned flags);
[[nodiscard]] int symlink(const std::string& path, const std::string& target);
// A call with nothing to change still makes the node and notes the path.
[[nodiscard]] int setattr(const std::string& path, const change& c);
[[nodiscard]] int setxattr(const std::string& path, const std::string& name, const std::string& value);
[[nodiscard]] int removexattr(const std::string& path, const std::string& name);

// Lock held. detach takes the child out of the tree (dropped with its subtree unless the caller
// keeps what it returns) and hides a base entry of that name; attach takes ownership of n under
// name, hiding for good a base entry it replaces.
std::unique_ptr<onode> detach(onode& dir, const std::string& name);
void attach(onode& dir, const std::string& name, std::unique_ptr<onode> n);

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
// Throws the whole overlay away; the caches it touched are dropped after the swap.
void reset();

}  // namespace vorn
