// Open files: every request is served on the handle's own descriptor.
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "nodes_in.h"

namespace vorn {

// Replies with the descriptor and offset instead of a filled buffer, so libfuse can splice the
// data. The shared lock is held until the reply is sent, keeping out Release's exclusive lock.
void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = h->fd();
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int fd = h->fd();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, off + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An error counts only when nothing was written. If 4096 of 8192 bytes went out before
      // ENOSPC, the reply is 4096 and the error is dropped here.
      if (done == 0) {
        fuse_reply_err(req, errno);
        return;
      }
      break;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  fuse_reply_write(req, done);
}

// Closing a duplicate reports delayed write errors of this close without closing the handle.
void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int dup = ::dup(h->fd());
  int err = dup < 0 ? errno : (::close(dup) < 0 ? errno : 0);
  // Linux has already freed the descriptor when close gives EINTR, so a retry could close another
  // one; it counts as success.
  fuse_reply_err(req, err == EINTR ? 0 : err);
}

void Fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int fd = h->fd();
  // fdatasync leaves out metadata that reading the data back does not need, such as the
  // modification time.
  int res = datasync ? ::fdatasync(fd) : ::fsync(fd);
  fuse_reply_err(req, res < 0 ? errno : 0);
}

void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  noteClosed(ino, h);
  { std::lock_guard lk(h->mu); }   // waits out requests still running on it
  // The guard's block has ended, so the mutex is unlocked before it is destroyed with the handle.
  delete h;
  fuse_reply_err(req, 0);
}

void Fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int res = ::fallocate(h->fd(), mode, off, len);
  fuse_reply_err(req, res < 0 ? errno : 0);
}

void Lseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  // This moves the descriptor's own offset, which Read and Write ignore because they pass explicit
  // positions.
  off_t res = ::lseek(h->fd(), off, whence);
  if (res < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_lseek(req, res);
}

}  // namespace vorn
