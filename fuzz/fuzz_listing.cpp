// The binary listing formats: a single directory's listing and the bulk form of many. Whatever
// they take must encode back to bytes that decode to the same thing, with only plain names.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_base.h"

using namespace vorn;

namespace {

bool same(const listEntry& x, const listEntry& y) {
  return x.name == y.name && x.a.kind == y.a.kind && x.a.has == y.a.has && x.a.mode == y.a.mode &&
         x.a.size == y.a.size && std::memcmp(&x.a.mtime, &y.a.mtime, sizeof x.a.mtime) == 0 &&
         x.a.backing == y.a.backing && x.a.key == y.a.key && x.a.sealed == y.a.sealed && x.a.pkg == y.a.pkg &&
         x.a.fixed == y.a.fixed;
}

bool same(const std::vector<listEntry>& x, const std::vector<listEntry>& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); i++)
    if (!same(x[i], y[i])) return false;
  return true;
}

std::string encoded(const std::vector<listEntry>& es) {
  std::string out;
  for (const listEntry& e : es) appendListEntry(out, e);
  return out;
}

// Names must be usable as a single path component, so empty names, dots, slashes and NUL bytes
// fail. The count limit allows four input bytes per entry: 11 bytes may yield at most 2 entries.
void checkEntries(const std::vector<listEntry>& es, size_t size) {
  for (const listEntry& e : es) {
    const std::string& n = e.name;
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
      fuzz::broken("listing kept the name '" + n + "'");
    if (e.a.kind > 2) fuzz::broken("kind out of range");
  }
  if (es.size() > size / 4) fuzz::broken("more entries than the bytes hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<listEntry> es = listEntries(in);
  checkEntries(es, size);
  std::string again = encoded(es);
  // The encoding may be shorter than the input, but never longer than the bytes it was decoded
  // from.
  if (again.size() > size) fuzz::broken("encoding grew");
  if (!same(listEntries(again), es)) fuzz::broken("listing round trip differs");

  // The same input is read a second time as the bulk form, whatever the first reading made of it.
  auto many = manyListings(in);
  std::string blocks;
  for (auto& [dir, list] : many) {
    checkEntries(list.all(), size);
    appendListingBlock(blocks, dir, 0, encoded(list.all()));
  }
  if (blocks.size() > size) fuzz::broken("bulk encoding grew");
  auto back = manyListings(blocks);
  if (back.size() != many.size()) fuzz::broken("bulk round trip lost directories");
  // Equal sizes plus every directory being found prove that both maps hold the same directories.
  // contains must come first, since indexing a map with a missing name would insert an empty
  // listing.
  for (auto& [dir, list] : many)
    if (!back.contains(dir) || !same(back[dir].all(), list.all())) fuzz::broken("bulk round trip differs at " + dir);
  return 0;
}
