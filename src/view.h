#pragma once
// The base view: what the helper knows of Vorn's base tree and how it asks. Paths here are base
// paths: absolute, "/" the root, no trailing "/". No lock of this module is held while a request
// to Vorn is sent or awaited, and no two of its locks are held together. Callers may hold
// overlay.mu only inside a tree work, which lets go of it for every request; this module never
// takes it.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base.h"
#include "rpc.h"

namespace vorn {

// View settings.
void refresh();
bool allowsLinks();
// Optional promises of Vorn's "state": its listings name every entry of a directory, so a name a
// listing lacks is absent; and the backing paths in its attribute objects open as they stand, so
// a listed file needs no "open". Both false for a Vorn that does not make them.
bool listsComplete();
bool opensDirect();

// Listings.
struct dirEntry {                // what readdir returns for one listed entry
  std::string name;
  uint32_t type = 0;             // file-type bits
  bool base = false;             // as Vorn's listing of the directory has it, attributes too
};
using dirEntries = std::vector<dirEntry>;

using clockFn = std::function<std::chrono::steady_clock::time_point()>;
// Tests only, before any other view operation; the monotonic clock by default.
void setViewClock(clockFn now);

uint64_t listedSeq();
// Whether an invalidation of path (or of an ancestor as a whole, or a reset) came after seq.
bool overtaken(const std::string& path, uint64_t seq);
void rememberListed(const std::string& dir, const std::vector<listEntry>& entries, uint64_t seq);
bool listedFresh(const std::string& dir);
bool cachedListing(const std::string& dir, dirEntries& out);
bool listedBare(const std::string& path);
bool listedAttrs(const std::string& path, attr& out);
// Whether the parent's fresh listing is whole and lacks the name (and no invalidation named it since).
bool listedAbsent(const std::string& path);
void forgetListed();
void forgetPaths(bool recursive, const std::vector<std::string>& paths);
void forgetListings(const std::vector<std::string>& dirs);
// Drops what a "stat" said of path alone: nothing is overtaken, the next look asks again.
void forgetAnswer(const std::string& path);
[[nodiscard]] int baseList(const std::string& dir, dirEntries& out);
void baseListMany(const std::vector<std::string>& dirs);
void waitInflight(const std::string& dir);

// Read-ahead and sidecars.
bool sidecarOf(std::string_view name, std::string& base, std::string& suffix);
bool isSidecar(std::string_view name);
std::map<std::string, std::vector<std::string>> sidecarIndex(const std::string& dir);
void readAhead(const std::string& dir, const dirEntries& entries);   // never blocks

// Base file access.
[[nodiscard]] int baseOpen(const std::string& path, uint32_t flags, ufd& out);
[[nodiscard]] int baseReadlink(const std::string& path, std::string& target);
[[nodiscard]] int baseClone(const std::string& path, std::string& local);
[[nodiscard]] int openPath(const std::string& local, uint32_t flags, ufd& out);
[[nodiscard]] int statLocal(const std::string& local, struct stat& st);   // lstat, st_ino 0

// Attribute lookup.
// On success fills st and gives the file-type bits and the key.
[[nodiscard]] int baseAttr(const std::string& path, struct stat& st, uint32_t& type, std::string& key);
void baseSeal(const std::string& path, bool& sealed, bool& fixed);
bool baseSealed(const std::string& path);
bool statBare(const std::string& dir);
void rememberAttr(const std::string& path, const attr& a);

}  // namespace vorn
