// The request threads. One thread at a time reads the kernel's requests, and it serves each one
// itself: a program making one request after another is then served by one warm thread that wakes
// no other, where threads all reading at once take turns and each request wakes a cold one
// (measured: unlink and rm -r a quarter faster). Another thread starts reading only when the
// reader would keep requests waiting: several reads in a row found a request of another caller
// queued, its work is about to wait for Vorn or another task, or the watchdog sees it serving one
// request for over a millisecond (a disk read, say). A thread with nothing to do waits to be asked
// again; past a few of those they end.
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "nodes.h"

namespace vorn {

namespace {

constexpr int maxThreads = 64;
constexpr int maxIdle = 8;
constexpr int64_t queuedNs = 8000;   // a read back this soon found its request waiting
// Reads in a row that found their request waiting before a second thread reads. One now and then
// is a program's asynchronous release racing its next request; a run of them is a queue. A request
// of the caller whose request came just before is never a queue, however soon it came: that
// caller waited for the reply, and a second reader would only take turns with the first (measured:
// a 4 KiB read that reaches the helper 22 against 16 us, as a fast reader's requests were taken
// for a queue).
constexpr int backlogReads = 4;
// While a program makes one request after another, its next one comes some tens of microseconds
// after the reply. The reader polls for it that long instead of sleeping, which spares the caller
// a wakeup of the reader on every request (measured: tar -x, rm -r, create and unlink a fifth
// faster, for a tenth more of the helper's time). It polls only within such a stream, and not
// at all when the helper may run on one core only, where it would keep the caller from running.
int64_t spinWindow() {
  cpu_set_t cpus;
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1 ? 30000 : 0;
}
const int64_t spinNs = spinWindow();
constexpr auto tick = std::chrono::milliseconds(1);
constexpr int ticksToSleep = 100;    // the watchdog sleeps after this many ticks with no work

struct requestLoop {
  fuse_session* se = nullptr;
  std::mutex mu;
  std::condition_variable idle;    // threads waiting to be asked to read
  std::condition_variable watch;   // the watchdog, while asleep
  std::condition_variable ended;   // the last thread ending
  int threads = 0;                 // all under mu
  int readers = 0;                 // reading, or asked to and not yet there
  int serving = 0;
  int waiting = 0;                 // on idle
  int asked = 0;                   // of those, the ones asked to read
  int backlog = 0;                 // reads in a row that found their request waiting
  uint32_t lastCaller = 0;         // the thread that made the last request read
  uint64_t done = 0;               // requests served, for the watchdog to see progress
  bool dozing = false;             // the watchdog sleeps
  bool exiting = false;
};
requestLoop& loop = *new requestLoop;   // never destroyed: threads may outlive the call

// The thread that made the request in buf; 0 when unknown.
uint32_t callerOf(const fuse_buf& buf, int size) {
  if ((buf.flags & FUSE_BUF_IS_FD) || size < int(sizeof(fuse_in_header))) return 0;
  return static_cast<const fuse_in_header*>(buf.mem)->pid;
}

int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void serveThread();

// Caller holds mu. One more thread reads: an idle one if there is one, else a new one.
void addReaderLocked() {
  if (loop.exiting) return;
  if (loop.waiting > loop.asked) {
    loop.readers++;
    loop.asked++;
    loop.idle.notify_one();
    return;
  }
  if (loop.threads >= maxThreads) return;
  try {
    std::thread(serveThread).detach();
  } catch (const std::system_error&) {
    return;   // out of threads: the reader in place serves on
  }
  loop.threads++;
  loop.readers++;
}

// A request's work is about to wait: when nobody reads meanwhile, somebody starts to. Installed
// only while the thread serves a request.
void aboutToWait() {
  std::lock_guard lk(loop.mu);
  if (loop.readers == 0) addReaderLocked();
}

// A thread starts as a reader, counted by whoever started it.
void serveThread() {
  waitScope& w = thisWait();
  fuse_buf buf{};
  std::unique_lock lk(loop.mu);
  // Only the thread that served a stream's last request polls for its next: its last read found
  // its request within spinNs, and it served it and reads on.
  bool streaming = false, servedLast = false;
  while (!loop.exiting) {
    bool spin = servedLast && streaming && spinNs > 0;
    servedLast = false;
    lk.unlock();
    int64_t before = nowNs();
    bool queued = false;
    if (spin) {
      pollfd p{fuse_session_fd(loop.se), POLLIN, 0};
      queued = ::poll(&p, 1, 0) != 0;
      while (!queued && ::poll(&p, 1, 0) == 0 && nowNs() - before < spinNs) {}
    }
    int res = fuse_session_receive_buf(loop.se, &buf);
    int64_t waited = nowNs() - before;
    if (!spin) queued = waited < queuedNs;
    streaming = waited < spinNs;
    lk.lock();
    if (res == -EINTR || res == -EAGAIN) continue;
    loop.readers--;
    if (res <= 0 || fuse_session_exited(loop.se)) {
      // Unmounted (or the device failed): every thread ends.
      fuse_session_exit(loop.se);
      loop.exiting = true;
      loop.idle.notify_all();
      loop.watch.notify_all();
      loop.ended.notify_all();
      break;
    }
    uint32_t caller = callerOf(buf, res);
    if (caller == loop.lastCaller) queued = false;
    loop.lastCaller = caller;
    loop.backlog = queued ? loop.backlog + 1 : 0;
    if (loop.backlog >= backlogReads && loop.readers == 0) {
      loop.backlog = 0;
      addReaderLocked();
    }
    loop.serving++;
    if (loop.dozing) {
      loop.dozing = false;
      loop.watch.notify_one();
    }
    lk.unlock();
    w.blocks = aboutToWait;
    fuse_session_process_buf(loop.se, &buf);
    w.blocks = nullptr;
    lk.lock();
    loop.serving--;
    loop.done++;
    if (loop.readers == 0) {
      loop.readers++;   // this thread reads on
      servedLast = true;
      continue;
    }
    if (loop.waiting - loop.asked >= maxIdle) break;
    loop.waiting++;
    loop.idle.wait(lk, [] { return loop.asked > 0 || loop.exiting; });
    loop.waiting--;
    if (loop.asked > 0) loop.asked--;   // a reader once more (counted by the one who asked)
  }
  if (--loop.threads == 0) loop.ended.notify_all();
  lk.unlock();
  ::free(buf.mem);
}

// Adds a reader when a request has been served for a tick and nobody reads. Sleeps while the
// mount is idle; the first request after that wakes it.
void watchdog() {
  std::unique_lock lk(loop.mu);
  uint64_t seen = ~uint64_t(0);
  int quiet = 0;
  while (!loop.exiting) {
    if (quiet >= ticksToSleep) {
      loop.dozing = true;
      loop.watch.wait(lk, [] { return !loop.dozing || loop.exiting; });
      quiet = 0;
      continue;
    }
    loop.watch.wait_for(lk, tick);
    if (loop.serving == 0) {
      quiet++;
      continue;
    }
    quiet = 0;
    if (loop.readers == 0 && loop.done == seen) addReaderLocked();
    seen = loop.done;
  }
}

}  // namespace

void serveRequests(fuse_session* se) {
  std::unique_lock lk(loop.mu);
  loop.se = se;
  addReaderLocked();
  if (loop.threads == 0) fuse_session_exit(se);   // not even one thread
  try {
    std::thread(watchdog).detach();
  } catch (const std::system_error&) {
    // Without it a request that blocks in the kernel keeps the others waiting until it ends.
  }
  loop.ended.wait(lk, [] { return loop.exiting || loop.threads == 0; });
  // Requests still being served end before the caller goes on; a thread stuck for good (a wait
  // for Vorn that never ends) does not hold the exit up for long.
  loop.ended.wait_for(lk, std::chrono::seconds(5), [] { return loop.threads == 0; });
}

}  // namespace vorn
