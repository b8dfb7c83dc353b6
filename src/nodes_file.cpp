// Open files: every request is served on the handle's own descriptor.
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "nodes_in.h"

namespace vorn {

namespace {

// Runs a non-blocking lock attempt until it succeeds, fails otherwise, or the caller gives up
// (a signal interrupts the request). Blocking in the kernel instead would leave a loop thread
// stuck on a lock whose waiter has long gone.
template <typename Try>
int waitFor(fuse_req_t req, Try attempt) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int err = attempt();
    if (err != EAGAIN && err != EACCES && err != EWOULDBLOCK) return err;
    if (fuse_req_interrupted(req)) return EINTR;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = h->fd.get();
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int fd = h->fd.get();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, off + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  int dup = ::dup(h->fd.get());
  int err = dup < 0 ? errno : (::close(dup) < 0 ? errno : 0);
  fuse_reply_err(req, err == EINTR ? 0 : err);
}

void Fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int fd = h->fd.get();
  int res = datasync ? ::fdatasync(fd) : ::fsync(fd);
  fuse_reply_err(req, res < 0 ? errno : 0);
}

void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  noteClosed(ino, h);
  { std::lock_guard lk(h->mu); }   // waits out requests still running on it
  delete h;
  fuse_reply_err(req, 0);
}

// Record locks belong to the handle's open file description, so two opens conflict as two
// processes would; the kernel sends the unlock itself when a process closes its descriptor.
void Getlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  struct flock l = *lock;
  l.l_pid = 0;
  if (::fcntl(h->fd.get(), F_OFD_GETLK, &l) < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_lock(req, &l);
}

void Setlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock, int sleep) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int fd = h->fd.get();
  struct flock l = *lock;
  l.l_pid = 0;
  auto attempt = [&] { return ::fcntl(fd, F_OFD_SETLK, &l) < 0 ? errno : 0; };
  fuse_reply_err(req, sleep ? waitFor(req, attempt) : attempt());
}

void Flock(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, int op) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int fd = h->fd.get();
  auto attempt = [&] { return ::flock(fd, op | LOCK_NB) < 0 ? errno : 0; };
  fuse_reply_err(req, (op & LOCK_NB) ? attempt() : waitFor(req, attempt));
}

void Fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int res = ::fallocate(h->fd.get(), mode, off, len);
  fuse_reply_err(req, res < 0 ? errno : 0);
}

void Lseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  off_t res = ::lseek(h->fd.get(), off, whence);
  if (res < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_lseek(req, res);
}

}  // namespace vorn
