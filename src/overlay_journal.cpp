// The journal: every change of the overlay tree appended to a file before it is answered, so
// that a helper started again after a crash shows the same tree. Records describe the state the
// tree has after a change (a node's fields, a hidden name, a subtree dropped or moved), never the
// operation, so a restore needs neither Vorn nor the clock, and a record written twice, or by
// work that is then run again, is harmless. Each change goes out as one frame: its length and
// CRC-32C (both little-endian 32-bit) and a JSON array of records. The first frame that is not
// intact ends the restore; unless it is what a write cut short leaves at the end, the file is
// first kept beside the journal as it was, since the frames after it are not restored.
#include "overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "overlay_in.h"
#include "overlay_journal_in.h"

namespace vorn {

namespace {

constexpr uint64_t reserveAhead = 1 << 20;   // allocated ahead, so a full share rarely cuts a frame
constexpr uint64_t minCompact = 4 << 20;

struct journalState {
  std::string path;            // set once before the mount
  bool on = false;             // set once before the mount
  // The rest is under overlay.mu, which every writer holds; fdMu guards the descriptor alone,
  // for the task that flushes it to disk.
  std::mutex fdMu;
  int fd = -1;                 // under overlay.mu and fdMu
  uint64_t size = 0;           // bytes in the file
  uint64_t compacted = 0;      // its size right after the last compaction
  uint64_t reserved = 0;       // bytes allocated so far
  bool behind = false;         // a write failed: the next change writes the whole tree instead
  std::atomic<bool> dirty{false};
};
journalState jnl;

void reserve() {
  if (jnl.size + reserveAhead / 2 < jnl.reserved) return;
  uint64_t to = jnl.size + reserveAhead;
  if (::fallocate(jnl.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(to)) == 0) jnl.reserved = to;
}

void syncDir(const std::string& path) {
  ufd d(::open(dirPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void complain(const char* what, int err) {
  char when[32];
  time_t t = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&t, &tm);
  ::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  fprintf(stderr, "%s vorn-helper: journal %s: %s: %s\n", when, jnl.path.c_str(), what, strerror(err));
}

// The whole tree as one frame in a new file that replaces the journal. overlay.mu held.
int compact() {
  std::string out = treeFrame();
  std::string tmp = jnl.path + ".new";
  ufd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  if (!writeAll(fd.get(), out) || ::fdatasync(fd.get()) < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), jnl.path.c_str()) < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  syncDir(jnl.path);
  {
    std::lock_guard lk(jnl.fdMu);
    ::close(jnl.fd);
    jnl.fd = fd.release();
  }
  if (::lseek(jnl.fd, 0, SEEK_END) < 0) return errno;
  jnl.size = jnl.compacted = out.size();
  jnl.reserved = 0;
  jnl.behind = false;
  reserve();
  return 0;
}

// Flushes the journal to disk now and then: a record survives the helper's end as soon as it
// is written, the machine's only once flushed.
void flushLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!jnl.dirty.exchange(false)) continue;
    ufd fd;
    {
      std::lock_guard lk(jnl.fdMu);
      fd.reset(::fcntl(jnl.fd, F_DUPFD_CLOEXEC, 0));
    }
    if (fd.get() >= 0) (void)::fdatasync(fd.get());
  }
}

// Keeps the journal's bytes as they were, flushed, before a compaction replaces them: under
// PATH.damaged, or PATH.damaged.N when copies from earlier starts are there (never over one).
int keepDamaged(const std::string& data, std::string& kept, std::string& problem) {
  std::string tmp = jnl.path + ".damaged.new";
  auto fail = [&](const std::string& what, int err) {
    ::unlink(tmp.c_str());
    problem = what + ": " + strerror(err);
    return err;
  };
  ufd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(tmp, errno);
  if (!writeAll(out.get(), data) || ::fdatasync(out.get()) < 0) return fail(tmp, errno);
  out.reset();
  for (int i = 0; i < 100; i++) {
    kept = jnl.path + ".damaged" + (i ? "." + std::to_string(i) : "");
    int r = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE);
    if (r < 0 && errno == EINVAL && ::link(tmp.c_str(), kept.c_str()) == 0) r = ::unlink(tmp.c_str());
    if (r == 0) {
      syncDir(kept);
      return 0;
    }
    if (errno != EEXIST) return fail(kept, errno);
  }
  return fail(jnl.path + ".damaged: 100 damaged copies are kept already; move them away", EEXIST);
}

}  // namespace

bool journaling() { return jnl.on; }

void journal(const std::vector<logRec>& recs) {
  if (!jnl.on || recs.empty()) return;
  std::string f = changeFrame(recs);
  // A change the journal missed is caught up by writing the whole tree; so is a journal grown
  // well past the tree it describes.
  if (jnl.behind || (jnl.size > minCompact && jnl.size > 4 * jnl.compacted)) {
    if (int err = compact()) {
      if (!jnl.behind) complain("can't compact", err);
      jnl.behind = true;
    }
    return;
  }
  if (!writeAll(jnl.fd, f)) {
    int err = errno;
    // Nothing half written may stay in front of later frames.
    if (::ftruncate(jnl.fd, static_cast<off_t>(jnl.size)) < 0 || ::lseek(jnl.fd, 0, SEEK_END) < 0) {}
    complain("can't write; the whole tree is written with the next change", err);
    jnl.behind = true;
    return;
  }
  jnl.size += f.size();
  jnl.dirty = true;
  reserve();
}

int startJournal(const std::string& path, std::string& problem) {
  std::lock_guard lk(overlay.mu);
  jnl.path = path;
  ufd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    problem = path + ": " + strerror(errno);
    return errno;
  }
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      problem = path + ": " + strerror(err);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  restored r = restore(data);
  // What was not restored is kept before the compaction below replaces the file.
  bool keep = r.damaged || r.misfits > 0;
  if (r.at < data.size()) {
    fprintf(stderr, "vorn-helper: journal %s: %zu bytes after frame %zu dropped (%s)\n", path.c_str(),
            data.size() - r.at, r.frames, r.damaged ? "damaged" : "cut short");
  }
  if (r.misfits > 0)
    fprintf(stderr, "vorn-helper: journal %s: %zu records did not fit the tree restored so far\n", path.c_str(),
            r.misfits);
  if (keep) {
    std::string kept;
    if (int err = keepDamaged(data, kept, problem)) return err;
    fprintf(stderr, "vorn-helper: journal %s: the file as it was is kept as %s\n", path.c_str(), kept.c_str());
  }
  jnl.fd = fd.release();
  jnl.on = true;
  if (int err = compact()) {
    problem = path + ": can't write: " + strerror(err);
    return err;
  }
  std::thread(flushLoop).detach();
  return 0;
}

}  // namespace vorn
