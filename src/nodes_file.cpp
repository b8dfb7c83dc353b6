// Open files: every request is served on the handle's own descriptor.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "nodes_in.h"

namespace vorn {

namespace {

// Lock requests that must wait are parked here instead of holding a request loop: each is tried
// again until it is granted, fails, or its caller gives up (the kernel interrupts it), and only
// then answered. One thread serves them all; an unlock anywhere tries them again at once.
struct lockWait {
  fuse_req_t req;
  fileHandle* h;   // alive: the kernel releases a handle only after its lock requests are answered
  std::function<int()> attempt;
  std::chrono::steady_clock::time_point next;
  std::chrono::milliseconds pause{1};
};

struct lockWaiters {
  std::mutex mu;
  std::condition_variable cv;
  std::list<lockWait> q;   // under mu, in arrival order: the first to wait is tried first
  bool running = false;    // under mu
};

lockWaiters& waiters() {
  static auto* w = new lockWaiters;   // never destroyed: request loops run until _exit
  return *w;
}

bool busy(int err) { return err == EAGAIN || err == EACCES || err == EWOULDBLOCK; }

void waitLoop() {
  lockWaiters& w = waiters();
  std::unique_lock lk(w.mu);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto wake = now + std::chrono::seconds(1);
    for (auto it = w.q.begin(); it != w.q.end();) {
      if (it->next > now) {
        wake = std::min(wake, it->next);
        ++it;
        continue;
      }
      int err = fuse_req_interrupted(it->req) ? EINTR : it->attempt();
      if (!busy(err)) {
        fuse_reply_err(it->req, err);
        it = w.q.erase(it);
        continue;
      }
      it->pause = std::min(it->pause * 2, std::chrono::milliseconds(50));
      it->next = now + it->pause;
      wake = std::min(wake, it->next);
      ++it;
    }
    w.cv.wait_until(lk, wake);
  }
}

// Answers at once when the lock can be had (or never can); otherwise parks the request.
void lockOrWait(fuse_req_t req, fileHandle* h, std::function<int()> attempt) {
  int err = attempt();
  if (!busy(err)) {
    fuse_reply_err(req, err);
    return;
  }
  lockWaiters& w = waiters();
  std::lock_guard lk(w.mu);
  w.q.push_back({req, h, std::move(attempt), std::chrono::steady_clock::now() + std::chrono::milliseconds(1)});
  if (!w.running) {
    w.running = true;
    std::thread(waitLoop).detach();
  }
}

// A lock was let go: whoever waits may have it now.
void lockFreed() {
  lockWaiters& w = waiters();
  std::lock_guard lk(w.mu);
  if (w.q.empty()) return;
  auto now = std::chrono::steady_clock::now();
  for (auto& l : w.q) {
    l.next = now;
    l.pause = std::chrono::milliseconds(1);
  }
  w.cv.notify_one();
}

// A handle going away takes its parked requests with it (their callers are gone).
void dropWaits(fileHandle* h) {
  lockWaiters& w = waiters();
  std::lock_guard lk(w.mu);
  for (auto it = w.q.begin(); it != w.q.end();) {
    if (it->h != h) {
      ++it;
      continue;
    }
    fuse_reply_err(it->req, EINTR);
    it = w.q.erase(it);
  }
}

}  // namespace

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
  fuse_reply_err(req, err == EINTR ? 0 : err);
}

void Fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  std::shared_lock lk(h->mu);
  int fd = h->fd();
  int res = datasync ? ::fdatasync(fd) : ::fsync(fd);
  fuse_reply_err(req, res < 0 ? errno : 0);
}

void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fileHandle* h = handleOf(fi);
  noteClosed(ino, h);
  dropWaits(h);
  { std::lock_guard lk(h->mu); }   // waits out requests still running on it
  delete h;
  fuse_reply_err(req, 0);
  lockFreed();
}

// Locks are taken on the handle's lock description (see lockFdOf), so two opens conflict as two
// processes would; the kernel sends the unlock itself when a process closes its descriptor.
void Getlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock) {
  fileHandle* h = handleOf(fi);
  int err = 0;
  int fd = lockFdOf(ino, h, err);
  struct flock l = *lock;
  l.l_pid = 0;
  if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &l) < 0) {
    fuse_reply_err(req, fd < 0 ? err : errno);
    return;
  }
  fuse_reply_lock(req, &l);
}

void Setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock, int sleep) {
  fileHandle* h = handleOf(fi);
  int err = 0;
  int fd = lockFdOf(ino, h, err);
  if (fd < 0) {
    fuse_reply_err(req, err);
    return;
  }
  struct flock l = *lock;
  l.l_pid = 0;
  auto attempt = [fd, l]() mutable { return ::fcntl(fd, F_OFD_SETLK, &l) < 0 ? errno : 0; };
  if (l.l_type == F_UNLCK) {
    fuse_reply_err(req, attempt());
    lockFreed();
  } else if (sleep) {
    lockOrWait(req, h, attempt);
  } else {
    fuse_reply_err(req, attempt());
  }
}

void Flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  fileHandle* h = handleOf(fi);
  int err = 0;
  int fd = lockFdOf(ino, h, err);
  if (fd < 0) {
    fuse_reply_err(req, err);
    return;
  }
  auto attempt = [fd, op] { return ::flock(fd, op | LOCK_NB) < 0 ? errno : 0; };
  if (op & LOCK_UN) {
    fuse_reply_err(req, attempt());
    lockFreed();
  } else if (op & LOCK_NB) {
    fuse_reply_err(req, attempt());
  } else {
    lockOrWait(req, h, attempt);
  }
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
  off_t res = ::lseek(h->fd(), off, whence);
  if (res < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_lseek(req, res);
}

}  // namespace vorn
