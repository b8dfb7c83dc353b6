// Open directories: one listing per open, taken at the first read, replayed on every seek; the
// kernel keeps what it read as the directory's listing until told otherwise.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "nodes.h"
#include "nodes_in.h"
#include "overlay.h"
#include "stats.h"
#include "view.h"

namespace vorn {

namespace {

constexpr ino_t unknownIno = 0xffffffff;   // what a listing says for a name not yet looked up

struct dirHandle {
  uint64_t ino = 0;         // the directory opened
  bool listed = false;      // entries hold the listing being served
  bool served = false;      // entries went out since it was taken
  uint32_t tag = 0;         // names this listing in the offsets it hands out
  uint64_t epoch = 0;       // cacheEpoch() before it was taken
  dirEntries entries;
  std::string from;         // the base directory whose listing gave the entries marked base
};

// An offset is a listing's tag above a 1-based position in it, so that no two listings share
// one: the kernel only ever appends an entry to its cached listing at the offset that listing
// ended with, so a listing it keeps is always one listing from its first entry to its last.
std::atomic<uint32_t> lastTag{0};
constexpr int tagShift = 32;
constexpr uint64_t posMask = (uint64_t(1) << tagShift) - 1;

uint32_t nextTag() {
  for (;;) {
    uint32_t t = (lastTag.fetch_add(1, std::memory_order_relaxed) + 1) & 0x7fffffff;   // off_t stays positive
    if (t) return t;
  }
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
void readDir(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  serving busy(req);
  auto* h = reinterpret_cast<dirHandle*>(fi->fh);
  if (!h->listed || (off == 0 && h->served)) {
    dirEntries entries;
    std::string from;
    uint64_t epoch = cacheEpoch();
    if (int err = listDir(h->ino, entries, from)) {
      fuse_reply_err(req, err);   // tried again at the next read
      return;
    }
    h->entries = std::move(entries);
    h->from = std::move(from);
    h->listed = true;
    h->served = false;
    h->tag = nextTag();
    h->epoch = epoch;
  }
  uint64_t at = uint64_t(off) & posMask;
  if (off < 0 || at > h->entries.size()) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  // A read that goes on with a listing older than a change the kernel was told of, or with
  // another listing's offset, may be the one that completes the kernel's copy: that copy goes
  // first, so the kernel lists again rather than keep a listing the change has passed by.
  if (off != 0 && (uint64_t(off) >> tagShift != h->tag || h->epoch != cacheEpoch())) dropListing(h->ino);
  const uint64_t tagged = uint64_t(h->tag) << tagShift;
  std::vector<char> buf(size);
  size_t used = 0;
  // The numbers the kernel knows for the names, so that a listing agrees with stat; no entry
  // takes less than 24 bytes of the page.
  std::vector<uint64_t> inos;
  kidInos(h->ino, h->entries, size_t(at), size / 24 + 1, inos);
  for (size_t i = size_t(at); i < size_t(at) + inos.size(); i++) {
    const dirEntry& d = h->entries[i];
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
    if (d.base && !h->from.empty() && listedAttrs(joinPath(h->from, d.name), a) && a.has &&
        kindMode(a) == d.type) {
      fill(a, e.attr);
      e.ino = remember(h->ino, d.name, d.type);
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
  if (used) h->served = true;
  fuse_reply_buf(req, buf.data(), used);
}

}  // namespace

void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serving busy(req);
  auto* h = new dirHandle;
  h->ino = ino;
  fi->fh = reinterpret_cast<uint64_t>(h);
  // The kernel keeps listings. It drops one at every change it makes itself, and every change
  // it does not make reaches it as an invalidation of the directory; a listing taken before
  // such a change and read on after it is dropped again by readDir.
  fi->keep_cache = 1;
  fi->cache_readdir = 1;
  if (fuse_reply_open(req, fi) != 0) delete h;
}

// Offsets carry 1-based positions in the listing: an offset from 0 to its length resumes after
// the entry that carried it; anything else is EINVAL. Reads of one handle come one at a time.
//
// A rewind lists again: replaying a listing taken before a change would hide that change.
void Readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  readDir(req, size, off, fi, false);
}

void Readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  readDir(req, size, off, fi, true);
}

void Releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<dirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace vorn
