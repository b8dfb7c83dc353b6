// Minimal root until the node layer serves the overlay.
#include "nodes.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace vorn {

namespace {

fuse_session* session = nullptr;

void Init(void*, fuse_conn_info* conn) {
  conn->max_readahead = 1 << 20;
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  fuse_reply_attr(req, &st, 0.5);
}

void Lookup(fuse_req_t req, fuse_ino_t, const char*) {
  fuse_entry_param e{};
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

void Readdir(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) {
  fuse_reply_buf(req, nullptr, 0);
}

}  // namespace

const fuse_lowlevel_ops& fuseOps() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Init;
    o.lookup = Lookup;
    o.getattr = Getattr;
    o.readdir = Readdir;
    return o;
  }();
  return ops;
}

void setSession(fuse_session* se) { session = se; }

}  // namespace vorn
