// Open directories: one listing per open, taken at the first read, replayed on every seek.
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
  uint64_t ino;             // the directory opened
  bool listed = false;      // entries hold the listing being served
  bool served = false;      // entries went out since it was taken
  dirEntries entries;
};

// The listing of a directory node; a directory shown straight from the base tree also has
// its subdirectories read ahead.
int listDir(uint64_t ino, dirEntries& out) {
  count("k.Readdir");
  std::string path;
  if (!pathOf(ino, path)) return ENOENT;
  if (int err = list(path, out)) return err;
  std::string base;
  if (basePathOf(path, base)) readAhead(base, out);
  return 0;
}

}  // namespace

void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serving busy(req);
  auto* h = new dirHandle{ino, false, false, {}};
  fi->fh = reinterpret_cast<uint64_t>(h);
  fi->keep_cache = 1;
  fi->cache_readdir = 1;
  if (fuse_reply_open(req, fi) != 0) delete h;
}

// Offsets are 1-based positions in the listing: an offset from 0 to its length resumes after
// the entry that carried it; anything else is EINVAL. Reads of one handle come one at a time.
//
// A rewind lists again. The kernel refills its cache of the directory, which later opens are
// served from, with whatever a read from offset 0 gives; replaying a listing taken before a
// change would hide that change from every later open.
void Readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  serving busy(req);
  auto* h = reinterpret_cast<dirHandle*>(fi->fh);
  if (!h->listed || (off == 0 && h->served)) {
    dirEntries entries;
    if (int err = listDir(h->ino, entries)) {
      fuse_reply_err(req, err);   // tried again at the next read
      return;
    }
    h->entries = std::move(entries);
    h->listed = true;
    h->served = false;
  }
  if (off < 0 || size_t(off) > h->entries.size()) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  std::vector<char> buf(size);
  size_t used = 0;
  // The numbers the kernel knows for the names, so that a listing agrees with stat; no entry
  // takes less than 24 bytes of the page.
  std::vector<uint64_t> inos;
  kidInos(h->ino, h->entries, size_t(off), size / 24 + 1, inos);
  for (size_t i = size_t(off); i < size_t(off) + inos.size(); i++) {
    const dirEntry& d = h->entries[i];
    struct stat st {};
    st.st_mode = d.type;
    st.st_ino = inos[i - size_t(off)] ? inos[i - size_t(off)] : unknownIno;
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, d.name.c_str(), &st, off_t(i + 1));
    if (need > size - used) break;
    used += need;
  }
  if (used) h->served = true;
  fuse_reply_buf(req, buf.data(), used);
}

void Releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<dirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace vorn
