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

namespace vorn {

// One base entry's attributes as Vorn reports them.
struct attr {
  uint8_t kind = 0;       // 0 file, 1 dir, 2 link
  bool has = false;       // false for a bare listing entry
  uint32_t mode = 0;      // permission bits
  uint64_t size = 0;
  double mtime = 0;       // seconds since the epoch, with a fraction
  std::string backing;
  std::string key;
  bool sealed = false;
  bool pkg = false;
  bool fixed = false;
};

uint8_t kindOf(uint32_t mode);
uint32_t modeOf(uint8_t kind);
inline uint32_t kindMode(const attr& a) { return modeOf(a.kind); }
const char* kindName(uint8_t kind);
attr attrOf(const nlohmann::json& o);
// Sets mode, nlink, size, blocks, times and blksize; leaves ino, owner and device alone.
void fill(const attr& a, struct stat& st);


// View settings.
void refresh();
bool allowsLinks();

// Listings.
struct listEntry {
  std::string name;
  attr a;
};
struct dirEntry {                // what readdir returns for one listed entry
  std::string name;
  uint32_t type = 0;             // file-type bits
  bool base = false;             // as Vorn's listing of the directory has it, attributes too
};
using dirEntries = std::vector<dirEntry>;

// A listing kept in the bytes Vorn sent and read in place, so that a huge directory costs
// little more than its bytes. Only complete records with plain names are kept (input cut short
// keeps the records before the cut); entries read by value.
class listing {
 public:
  listing() = default;
  explicit listing(std::string bytes);
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  std::string_view name(size_t i) const;
  uint8_t kind(size_t i) const;
  bool has(size_t i) const;   // attributes came with the name
  attr attrAt(size_t i) const;
  listEntry operator[](size_t i) const { return {std::string(name(i)), attrAt(i)}; }
  std::vector<listEntry> all() const;

  struct iterator {
    const listing* l;
    size_t i;
    listEntry operator*() const { return (*l)[i]; }
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator==(const iterator& o) const { return i == o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::string bytes_;
  std::vector<size_t> at_;   // where each kept record starts
};

// Pure parsers of the binary formats.
std::vector<listEntry> listEntries(std::string_view bytes);
std::map<std::string, listing> manyListings(std::string_view bytes);
// Encoders of the same formats (the development host and tests use them).
void appendListEntry(std::string& out, const listEntry& e);
void appendListingBlock(std::string& out, std::string_view dir, uint8_t status, std::string_view listing);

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
void forgetListed();
void forgetPaths(bool recursive, const std::vector<std::string>& paths);
void forgetListings(const std::vector<std::string>& dirs);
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
