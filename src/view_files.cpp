// Base file contents never cross the socket: Vorn names a local backing file and the helper
// opens it itself.
#include "view_in.h"

#include <fcntl.h>

#include <cerrno>

#include "rpc.h"
#include "stats.h"

namespace vorn {

namespace {

// Sends op for one base path; 0 and the reply, or the reply's error.
int ask(std::string_view op, const std::string& path, msg& r) {
  json m = json::object();
  m["p"] = path;
  return call(op, std::move(m), r);
}

int openFile(const std::string& path, uint32_t flags, int extra, ufd& out) {
  // A NUL inside the path would silently name another file.
  if (path.find('\0') != std::string::npos) return ENOENT;
  // The file exists already or is made elsewhere: never create here, never fail on existence.
  int f = static_cast<int>(flags & ~static_cast<uint32_t>(O_CREAT | O_EXCL)) | O_CLOEXEC | extra;
  int fd;
  do fd = ::open(path.c_str(), f, 0);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

// The backing file a listing names, opened as Vorn promised it opens; false when it is no regular
// file now (a FIFO must never block an open), and Vorn is asked after all.
bool openListed(const std::string& path, uint32_t flags, ufd& out) {
  attr a;
  if (!listedAttrs(path, a) || a.kind != 0 || a.backing.empty()) return false;
  ufd fd;
  if (openFile(a.backing, flags, O_NONBLOCK, fd) != 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // What F_SETFL sets is all in the caller's flags, less O_ASYNC, which an open never sets.
  int keep = static_cast<int>(flags & ~static_cast<uint32_t>(O_NONBLOCK | O_ASYNC));
  if (!(flags & O_NONBLOCK) && ::fcntl(fd.get(), F_SETFL, keep) != 0) return false;
  out = std::move(fd);
  return true;
}

}  // namespace

int baseOpen(const std::string& path, uint32_t flags, ufd& out) {
  // A kept answer that no longer opens may name a file Vorn has replaced since: ask again.
  std::string backing;
  if (keptOpen(path, backing)) {
    if (openFile(backing, flags, 0, out) == 0) {
      count("open.kept");
      return 0;
    }
    dropOpen(path);
  }
  if (opensDirect() && openListed(path, flags, out)) {
    count("open.listed");
    return 0;
  }
  uint64_t seq = 0;
  json m = json::object();
  m["p"] = path;
  msg r;
  if (int err = call("open", std::move(m), r, seq, listedSeq, [&](uint64_t s) { return overtaken(path, s); })) return err;
  backing = str(r.j, "backing");
  rememberOpen(path, backing, seq);
  return openFile(backing, flags, 0, out);
}

int baseReadlink(const std::string& path, std::string& target) {
  msg r;
  if (int err = ask("readlink", path, r)) return err;
  target = str(r.j, "target");
  return 0;
}

int baseClone(const std::string& path, std::string& local) {
  msg r;
  if (int err = ask("clone", path, r)) return err;
  local = str(r.j, "backing");
  return 0;
}

int openPath(const std::string& local, uint32_t flags, ufd& out) {
  // Anyone who can write the scratch share could put a link where a node's own file was.
  return openFile(local, flags, O_NOFOLLOW, out);
}

int statLocal(const std::string& local, struct stat& st) {
  if (local.find('\0') != std::string::npos) return ENOENT;
  if (::lstat(local.c_str(), &st) < 0) return errno;
  st.st_ino = 0;   // the node layer numbers inodes
  return 0;
}

}  // namespace vorn
