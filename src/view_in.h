#pragma once
// Internals shared by the base view's files; no other module includes this.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "view.h"

namespace vorn {

using timePoint = std::chrono::steady_clock::time_point;
timePoint viewNow();

constexpr std::chrono::seconds listLife{600};    // a listing this old is still fresh
constexpr int64_t maxListedNames = 500000;
constexpr size_t maxForgotten = 100000;
constexpr size_t listsChunk = 512;               // directories per "lists", names per "stats"

struct strHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using strTable = std::unordered_map<std::string, V, strHash, std::equal_to<>>;
using strSet = std::unordered_set<std::string, strHash, std::equal_to<>>;

using sidecarTable = std::map<std::string, std::vector<std::string>>;

// The cached listing of one directory, kept in Vorn's bytes with an index by name. at, list and
// slots are set before it is stored and never change; the rest is under listMu.
struct dirListing {
  timePoint at;
  std::shared_ptr<const listing> list;
  std::vector<uint32_t> slots;   // by hash of name: record number + 1, 0 for none
  strTable<attr> fetched;        // attributes fetched since for names listed bare
  strSet dropped;                // names an invalidation named since, listed or not
  bool asked = false;            // bare entries already asked for in a batch
  std::shared_ptr<const sidecarTable> sidecars;   // built on first use

  static constexpr size_t none = SIZE_MAX;
  size_t find(std::string_view name) const;   // the record of a name still listed, or none
  bool bare(std::string_view name) const;     // listed without attributes, none fetched since
  bool attrsOf(std::string_view name, attr& out) const;
};

// What one "stat" said of a path whose directory has no listing: kept, and dropped, as a listing
// would be, so that the paths an operation checks again and again are asked once.
struct statAnswer {
  timePoint at;
  bool absent = false;   // Vorn said ENOENT
  attr a;
};
constexpr size_t maxStatAnswers = 100000;

// Where Vorn said a base file's contents are ("open"): kept, and dropped, as a listing would be,
// so that a file opened again and again is asked for once.
struct openAnswer {
  timePoint at;
  std::string backing;
};
constexpr size_t maxOpenAnswers = 100000;

struct listCache {
  std::mutex listMu;
  strTable<dirListing> listings;   // all below under listMu
  strTable<statAnswer> answers;    // by path
  strTable<openAnswer> opens;      // by path
  int64_t listedNames = 0;         // entries of every listing together
  uint64_t listSeq = 0;            // raised by every invalidation
  strTable<uint64_t> forgotAt;     // latest invalidation touching a path
  strTable<uint64_t> forgotTreeAt; // latest recursive invalidation of a path
  uint64_t seqFloor = 0;           // results read below this are refused
};
extern listCache& cache;

inline bool isFresh(const dirListing& l, timePoint now) { return now - l.at <= listLife; }

// Splits a base path into its parent directory and its name, without copying; false for "/" and
// for paths without a "/" (neither has a parent listing).
inline bool splitPath(std::string_view path, std::string_view& dir, std::string_view& name) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos || path == "/") return false;
  dir = i == 0 ? std::string_view("/") : path.substr(0, i);
  name = path.substr(i + 1);
  return true;
}

// Caller holds listMu. The fresh listing of dir, or null.
dirListing* freshLocked(std::string_view dir, timePoint now);
// Caller holds listMu. Whether a result read at seq was overtaken by an invalidation of dir
// itself, of dir or an ancestor recursively, or by a reset.
bool overtakenLocked(std::string_view dir, uint64_t seq);

// The dirs that have no fresh listing, in order (listedFresh over a list, one lock).
std::vector<std::string> unlisted(const std::vector<std::string>& dirs);
// A fresh listing without copying it; null when there is none.
std::shared_ptr<const listing> listedEntries(const std::string& dir);

// Stores fetched attributes of bare names of dir, unless an invalidation since seq overtook
// them; see rememberAttr for the rest of the rule.
void rememberAttrs(const std::string& dir, std::vector<std::pair<std::string, attr>>& got, uint64_t seq);

// The answer of a "stat" of path read at seq, kept unless an invalidation overtook it (a null
// attribute for ENOENT); whether one says the path is absent.
void rememberStat(const std::string& path, const attr* a, uint64_t seq);
bool statSaysAbsent(const std::string& path);

// The backing file of a base path read at seq, kept unless an invalidation overtook it; the kept
// one, while fresh; dropping one that no longer opens.
void rememberOpen(const std::string& path, const std::string& backing, uint64_t seq);
bool keptOpen(const std::string& path, std::string& backing);
void dropOpen(const std::string& path);

// Lists waiting for a read-ahead worker; whether none waits and no worker is busy.
size_t readAheadWaiting();
// Fetches dir together with directories waiting to be read ahead, in one request; false (and
// nothing asked) when none waits.
bool fetchWithAhead(const std::string& dir);
// Waits while a read-ahead worker holds dir in a batch it has taken but not yet listed.
void waitTaken(const std::string& dir);
bool readAheadIdle();

// Whether a baseListMany is fetching dir right now.
bool inflightNow(const std::string& dir);

// Counts an uncached lookup in dir; true once need of them came within one window.
bool scanning(const std::string& dir, size_t need);
void countStatReason(const std::string& path);

}  // namespace vorn
