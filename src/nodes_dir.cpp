// Directory reads: a listing taken at offset 0 and served by the reads that go on from it; the
// kernel keeps what it read as the directory's listing until told otherwise.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "nodes.h"
#include "nodes_in.h"
#include "overlay.h"
#include "stats.h"
#include "view.h"

namespace vorn {

std::atomic<bool> noOpendir{false};

namespace {

constexpr ino_t unknownIno = 0xffffffff;   // what a listing says for a name not yet looked up

// A listing taken at a read from offset 0 and served by the reads that go on from its
// offsets. The kernel sends no open or release of a directory (see Opendir), so listings are
// kept by tag in a table of their own, each until the read that finds its end, and the least
// recently read go first once the table passes its bounds: a read that goes on with a listing
// no longer there gets a new one, as after a rewind.
struct listing {
  uint64_t ino = 0;         // the directory listed
  uint32_t tag = 0;         // names this listing in the offsets it hands out
  uint64_t epoch = 0;       // cacheEpoch() before it was taken
  uint64_t used = 0;        // when last read, in reads
  dirEntries entries;
  std::string from;         // the base directory whose listing gave the entries marked base
};

// An offset is a listing's tag above a 1-based position in it, so that no two listings share
// one: the kernel only ever appends an entry to its cached listing at the offset that listing
// ended with, so a listing it keeps is always one listing from its first entry to its last.
constexpr int tagShift = 32;
constexpr uint64_t posMask = (uint64_t(1) << tagShift) - 1;
constexpr size_t maxListings = 1024;
constexpr size_t maxListed = size_t(1) << 20;   // entries over all listings kept

struct listingTable {
  std::mutex mu;   // a leaf
  std::unordered_map<uint32_t, std::shared_ptr<listing>> byTag;
  size_t entries = 0;
  uint64_t reads = 0;
  uint32_t lastTag = 0;
};

listingTable& listings() {
  static auto* t = new listingTable;   // never destroyed: request loops run until _exit
  return *t;
}

uint32_t nextTagLocked(listingTable& t) {
  for (;;) {
    t.lastTag = (t.lastTag + 1) & 0x7fffffff;   // off_t stays positive
    if (t.lastTag && !t.byTag.contains(t.lastTag)) return t.lastTag;
  }
}

std::shared_ptr<listing> findListing(uint32_t tag, uint64_t ino) {
  listingTable& t = listings();
  std::lock_guard lk(t.mu);
  auto it = t.byTag.find(tag);
  if (it == t.byTag.end() || it->second->ino != ino) return nullptr;
  it->second->used = ++t.reads;
  return it->second;
}

// Keeps l under a new tag, dropping the least recently read listings beyond the bounds (never l).
void keepListing(const std::shared_ptr<listing>& l) {
  listingTable& t = listings();
  std::vector<std::shared_ptr<listing>> dropped;   // freed after the lock
  std::lock_guard lk(t.mu);
  l->tag = nextTagLocked(t);
  l->used = ++t.reads;
  t.byTag.emplace(l->tag, l);
  t.entries += l->entries.size();
  while (t.byTag.size() > maxListings || (t.entries > maxListed && t.byTag.size() > 1)) {
    auto oldest = t.byTag.end();
    for (auto it = t.byTag.begin(); it != t.byTag.end(); ++it)
      if (it->second != l && (oldest == t.byTag.end() || it->second->used < oldest->second->used)) oldest = it;
    t.entries -= oldest->second->entries.size();
    dropped.push_back(std::move(oldest->second));
    t.byTag.erase(oldest);
  }
}

void endListing(const listing& l) {
  listingTable& t = listings();
  std::shared_ptr<listing> last;   // freed after the lock
  std::lock_guard lk(t.mu);
  auto it = t.byTag.find(l.tag);
  if (it == t.byTag.end()) return;
  t.entries -= it->second->entries.size();
  last = std::move(it->second);
  t.byTag.erase(it);
}

// The listing of a directory node; the subdirectories it shows from the base tree are read
// ahead (all of them for a directory shown straight from the base tree, those the overlay left
// alone for one it changed, such as the root).
int listDir(uint64_t ino, dirEntries& out, std::string& from) {
  count("k.Readdir");
  std::string path;
  if (!pathOf(ino, path)) return ENOENT;
  if (int err = list(path, out, &from)) return err;
  if (from.empty()) return 0;
  if (std::all_of(out.begin(), out.end(), [](const dirEntry& e) { return e.base; })) {
    readAhead(from, out);
    return 0;
  }
  dirEntries base;
  for (const dirEntry& e : out)
    if (e.base && e.type == 0040000) base.push_back(e);
  readAhead(from, base);
  return 0;
}

// With plus, an entry whose attributes the cached listing holds goes out as a full lookup, so
// that a walk's stats and lookups are answered by the kernel; any other entry goes out bare
// (node id 0), and the kernel looks it up when it needs it.
void readDir(fuse_req_t req, uint64_t ino, size_t size, off_t off, bool plus) {
  serving busy(req);
  if (off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  const uint64_t at = uint64_t(off) & posMask;
  std::shared_ptr<listing> l;
  if (off != 0) l = findListing(uint32_t(uint64_t(off) >> tagShift), ino);
  // A read that goes on with a listing older than a change the kernel was told of, or with one
  // no longer kept, may be the one that completes the kernel's copy: that copy goes first, so
  // the kernel lists again rather than keep a listing the change has passed by.
  if (off != 0 && (!l || l->epoch != cacheEpoch())) dropListing(ino);
  if (!l) {
    l = std::make_shared<listing>();
    l->ino = ino;
    l->epoch = cacheEpoch();
    if (int err = listDir(ino, l->entries, l->from)) {
      fuse_reply_err(req, err);
      return;
    }
    keepListing(l);
  }
  if (at > l->entries.size()) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (at == l->entries.size()) {
    endListing(*l);
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  const uint64_t tagged = uint64_t(l->tag) << tagShift;
  std::vector<char> buf(size);
  size_t used = 0;
  // The numbers the kernel knows for the names, so that a listing agrees with stat; no entry
  // takes less than 24 bytes of the page.
  std::vector<uint64_t> inos;
  kidInos(ino, l->entries, size_t(at), size / 24 + 1, inos);
  for (size_t i = size_t(at); i < size_t(at) + inos.size(); i++) {
    const dirEntry& d = l->entries[i];
    uint64_t known = inos[i - size_t(at)];
    if (!plus) {
      struct stat st {};
      st.st_mode = d.type;
      st.st_ino = known ? known : unknownIno;
      size_t need = fuse_add_direntry(req, buf.data() + used, size - used, d.name.c_str(), &st, off_t(tagged | (i + 1)));
      if (need > size - used) break;
      used += need;
      continue;
    }
    fuse_entry_param e{};
    struct attr a;
    if (d.base && !l->from.empty() && listedAttrs(joinPath(l->from, d.name), a) && a.has &&
        kindMode(a) == d.type) {
      fill(a, e.attr);
      e.ino = remember(ino, d.name, d.type);
    }
    if (e.ino) {
      e.attr.st_ino = shownIno(e.attr.st_ino, e.ino);
      e.attr_timeout = attrTimeout;
      e.entry_timeout = entryTimeout;
    } else {
      e.attr.st_mode = d.type;
      e.attr.st_ino = known ? known : unknownIno;
    }
    size_t need = fuse_add_direntry_plus(req, buf.data() + used, size - used, d.name.c_str(), &e, off_t(tagged | (i + 1)));
    if (need > size - used) {
      if (e.ino) forget(e.ino, 1);   // never sent: the kernel does not count it
      break;
    }
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

}  // namespace

// The kernel keeps listings. It drops one at every change it makes itself, and every change
// it does not make reaches it as an invalidation of the directory; a listing taken before such
// a change and read on after it is dropped again by readDir. Where the kernel can do without
// them, opens and releases of directories are refused once, and never sent again.
void Opendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  if (noOpendir.load(std::memory_order_relaxed)) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  fi->fh = 0;
  fi->keep_cache = 1;
  fi->cache_readdir = 1;
  fuse_reply_open(req, fi);
}

// Offsets carry 1-based positions in a listing: an offset from 0 to its length resumes after
// the entry that carried it; anything else is EINVAL. Offset 0 always lists again: replaying a
// listing taken before a change would hide that change.
void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  readDir(req, ino, size, off, false);
}

void Readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  readDir(req, ino, size, off, true);
}

void Releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

}  // namespace vorn
