/*
 * Runs random file operations in a directory and compares the outcome with a model held in memory.
 * fsx starts copies of the test program, each with its own subdirectory and seed; in such a copy
 * the initializer of workerRun finds workerVar, runs a checker and exits. The checker does each
 * operation on disk and then on the model, and the first difference ends the run with a report.
 * The parent collects the reports from files, and an empty result means that all workers passed.
 */
#include "testutil_fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace vorn::test {

namespace {

constexpr int names = 6;                 // file names per process
constexpr size_t maxSize = 256 * 1024;   // files stay below this
constexpr size_t keptOps = 40;           // operations shown with a failure

// files_ says which names should exist and what they hold. An operation returns true when the disk
// behaved as the model expects; otherwise it has set why_. Operations, names, sizes and data are
// all drawn from rng_, so a seed repeats the same sequence as long as the disk gives the same
// results.
class checker {
 public:
  checker(std::string dir, uint64_t seed, bool linksRefused)
      : dir_(std::move(dir)), seed_(seed), linksRefused_(linksRefused), rng_(seed) {}

  // One random operation and a check; false with the report once something differs.
  bool step() {
    std::string a = pick(), b = pick();
    // Of the ten outcomes, write has two and so has check (8 and 9); the others have one each.
    switch (rng_() % 10) {
      case 0: case 1: return write(a);
      case 2: return truncate(a);
      case 3: return append(a);
      case 4: return mmapWrite(a);
      case 5: return rename(a, b);
      case 6: return link(a, b);
      case 7: return unlink(a);
      default: return check(a);
    }
  }
  // Looks up all the names, including those that should be absent, and then compares the listing.
  // That catches a name that can be opened but isn't listed, and a stray entry that no lookup
  // would ask for.
  bool checkAll() {
    for (int i = 0; i < names; i++)
      if (!check(name(i))) return false;
    std::set<std::string> listed;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) listed.insert(e->d_name);
      ::closedir(d);
    }
    std::set<std::string> want;
    for (auto& [n, c] : files_) want.insert(n);
    if (listed != want) return fail("the listing differs from the model");
    return true;
  }
  std::string report() const {
    std::string r = "fsx: seed " + std::to_string(seed_) + " in " + dir_ + ": " + why_ + "\nlast operations:\n";
    for (const std::string& o : log_) r += "  " + o + "\n";
    return r;
  }

 private:
  using content = std::shared_ptr<std::string>;   // shared by hard links

  std::string name(int i) const { return "f" + std::to_string(i); }
  std::string pick() { return name(static_cast<int>(rng_() % names)); }
  std::string at(const std::string& n) const { return dir_ + "/" + n; }
  void note(std::string op) {
    log_.push_back(std::move(op));
    if (log_.size() > keptOps) log_.pop_front();
  }
  // Returns false so that callers can pass the failure on in one statement.
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  bool failErr(const std::string& op, int err) { return fail(op + ": " + std::strerror(err)); }
  // Fills with one random letter and puts a random capital at every 61st byte, so 130 bytes have
  // capitals at 0, 61 and 122. Data left over from another write or put at the wrong offset is
  // then likely to differ.
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    char c = static_cast<char>('a' + rng_() % 26);
    for (size_t i = 0; i < n; i++) s[i] = (i % 61 == 0) ? static_cast<char>('A' + rng_() % 26) : c;
    return s;
  }
  // The file's content in the model, made empty (and created on disk) when absent.
  content& ensure(const std::string& n) {
    // Changes only the model; the callers have already opened the file with O_CREAT. Linked names
    // lead to the same string.
    auto it = files_.find(n);
    if (it == files_.end()) it = files_.emplace(n, std::make_shared<std::string>()).first;
    return it->second;
  }

  bool write(const std::string& n) {
    size_t off = rng_() % maxSize, len = 1 + rng_() % 8192;
    // Slides the range back below the limit: offset 262000 with length 8000 would end at 270000,
    // so it starts at 262144 - 8000 = 254144.
    if (off + len > maxSize) off = maxSize - len;
    note("write " + n + " " + std::to_string(off) + "+" + std::to_string(len));
    int fd = ::open(at(n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failErr("open for write", errno);
    std::string data = bytes(len);
    ssize_t k = ::pwrite(fd, data.data(), len, static_cast<off_t>(off));
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    // A short write counts as a failure too; it leaves errno unset, so EIO stands in.
    if (k != static_cast<ssize_t>(len)) return failErr("pwrite", k < 0 ? err : EIO);
    std::string& c = *ensure(n);
    // A write past the end leaves a hole that reads as zeros: 5 bytes at 100 in a file of 10 make
    // 105, with 10 to 99 zero.
    if (c.size() < off + len) c.resize(off + len, '\0');
    c.replace(off, len, data);
    return true;
  }
  bool truncate(const std::string& n) {
    // A third of the draws empty the file. The others may also lengthen it, and then both sides
    // must read zeros in the new part.
    size_t size = rng_() % 3 == 0 ? 0 : rng_() % maxSize;
    note("truncate " + n + " " + std::to_string(size));
    int r = ::truncate(at(n).c_str(), static_cast<off_t>(size));
    if (!files_.contains(n)) {
      // truncate doesn't create files, so success here would mean the disk has a name the model
      // lacks.
      if (r == 0 || errno != ENOENT) return fail("truncate of a missing file did not fail with ENOENT");
      return true;
    }
    if (r != 0) return failErr("truncate", errno);
    files_[n]->resize(size, '\0');
    return true;
  }
  bool append(const std::string& n) {
    size_t len = 1 + rng_() % 4096;
    note("append " + n + " " + std::to_string(len));
    int fd = ::open(at(n).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return failErr("open for append", errno);
    std::string data = bytes(len);
    ssize_t k = ::write(fd, data.data(), len);
    int err = errno;
    ::close(fd);
    if (k != static_cast<ssize_t>(len)) return failErr("append", k < 0 ? err : EIO);
    std::string& c = *ensure(n);
    if (c.size() + len > maxSize) {   // keep files small: cut back, on disk too
      ::truncate(at(n).c_str(), 0);
      c.clear();
      note("  (cut back to 0)");
    } else {
      c += data;
    }
    return true;
  }
  bool mmapWrite(const std::string& n) {
    auto it = files_.find(n);
    // An empty file has nothing to map, so the step becomes a plain check.
    if (it == files_.end() || it->second->empty()) return check(n);
    std::string& c = *it->second;
    // Stays inside the file, because a mapping can't make it longer and touching pages past its
    // end raises SIGBUS.
    size_t off = rng_() % c.size(), len = 1 + rng_() % std::min<size_t>(c.size() - off, 16384);
    note("mmap " + n + " " + std::to_string(off) + "+" + std::to_string(len));
    int fd = ::open(at(n).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return failErr("open for mmap", errno);
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes only offsets that are multiples of a page. With 4096-byte pages, offset 5000 and
    // length 100 map 1004 bytes from 4096, and the data goes in at 904.
    size_t start = off / page * page;
    void* m = ::mmap(nullptr, off + len - start, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
    if (m == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return failErr("mmap", err);
    }
    std::string data = bytes(len);
    std::memcpy(static_cast<char*>(m) + (off - start), data.data(), len);
    // Writes the pages out before the unmapping and returns a write error that munmap wouldn't
    // report.
    int r = ::msync(m, off + len - start, MS_SYNC);
    int err = errno;
    ::munmap(m, off + len - start);
    ::close(fd);
    if (r != 0) return failErr("msync", err);
    c.replace(off, len, data);
    return true;
  }
  bool rename(const std::string& a, const std::string& b) {
    note("rename " + a + " " + b);
    int r = ::rename(at(a).c_str(), at(b).c_str());
    int err = errno;
    auto it = files_.find(a);
    // A missing source has to fail with ENOENT whether or not b exists.
    if (it == files_.end()) return r != 0 && err == ENOENT ? true : fail("rename of a missing file did not fail with ENOENT");
    if (r != 0) return failErr("rename", err);
    // Two names of one file: rename does nothing at all.
    if (auto to = files_.find(b); to != files_.end() && to->second == it->second) return true;
    // The pointer is copied before erase frees its entry. Storing it under b replaces what b had,
    // while other links to that old content keep it.
    content c = it->second;
    files_.erase(it);
    files_[b] = std::move(c);
    return true;
  }
  bool link(const std::string& a, const std::string& b) {
    note("link " + a + " " + b);
    int r = ::link(at(a).c_str(), at(b).c_str());
    int err = errno;
    bool has = files_.contains(a), taken = files_.contains(b);
    if (linksRefused_) {
      if (r == 0) return fail("a hard link was made");
      // EPERM is demanded only when nothing else is wrong; with a missing source or a taken
      // target, another error may come first.
      if (has && !taken && err != EPERM) return failErr("link (wanted EPERM)", err);
      return true;
    }
    // The source is tested first, so a missing a with an existing b must give ENOENT and not
    // EEXIST.
    if (!has) return r != 0 && err == ENOENT ? true : fail("link of a missing file did not fail with ENOENT");
    if (taken) return r != 0 && err == EEXIST ? true : fail("link onto an existing name did not fail with EEXIST");
    if (r != 0) return failErr("link", err);
    // Both names now share one string, so a change through either must show in the other, as with
    // the file on disk.
    files_[b] = files_[a];
    return true;
  }
  bool unlink(const std::string& n) {
    note("unlink " + n);
    int r = ::unlink(at(n).c_str());
    int err = errno;
    if (!files_.contains(n)) return r != 0 && err == ENOENT ? true : fail("unlink of a missing file did not fail with ENOENT");
    if (r != 0) return failErr("unlink", err);
    // Drops one name; the content lives on as long as another link holds it.
    files_.erase(n);
    return true;
  }
  bool check(const std::string& n) {
    struct stat st{};
    int fd = ::open(at(n).c_str(), O_RDONLY | O_CLOEXEC);
    auto it = files_.find(n);
    if (it == files_.end()) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      return fd < 0 && err == ENOENT ? true : fail(n + " exists, the model has none");
    }
    if (fd < 0) return failErr("open " + n + " to check", errno);
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k < 0) {
        int err = errno;
        ::close(fd);
        return failErr("read " + n, err);
      }
      if (k == 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    int sr = ::fstat(fd, &st);
    ::close(fd);
    const std::string& want = *it->second;
    if (got != want) {
      // When one side is merely shorter, i stops at its length.
      size_t i = 0;
      while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
      return fail(n + ": read " + std::to_string(got.size()) + " bytes, the model has " + std::to_string(want.size()) +
                  "; first difference at " + std::to_string(i));
    }
    // The size is compared on its own, since it can be wrong even when the reads returned the
    // right bytes.
    if (sr != 0 || static_cast<size_t>(st.st_size) != want.size())
      return fail(n + ": stat size " + std::to_string(st.st_size) + ", the model has " + std::to_string(want.size()));
    return true;
  }

  std::string dir_;
  uint64_t seed_;
  bool linksRefused_;
  std::mt19937_64 rng_;
  std::map<std::string, content> files_;
  std::deque<std::string> log_;
  std::string why_;
};

// One worker: runs the checker and leaves its report in out; exits 0 when every check passed.
[[noreturn]] void work(const std::string& dir, const std::string& out, uint64_t seed, bool linksRefused,
                       double seconds, int ops) {
  checker c(dir, seed, linksRefused);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool ok = true;
  // A positive seconds is the only limit and ops is ignored; otherwise exactly ops steps run
  // unless one fails.
  for (int i = 0; ok && (seconds > 0 ? std::chrono::steady_clock::now() < until : i < ops); i++) ok = c.step();
  if (ok) ok = c.checkAll();
  // Written only on failure. _exit then leaves without running destructors or exit handlers, as
  // this runs while the program's statics are still being set up.
  if (!ok) writeFile(out, c.report());
  ::_exit(ok ? 0 : 1);
}

constexpr const char* workerVar = "VORN_FSX_WORKER";

// A worker is this test program started again with workerVar set: a child forked from a
// program with threads (the mount's, a soak's disturbances) may do nothing but exec, since a
// lock another thread held at the fork stays held in the child.
const bool workerRun = [] {
  const char* w = std::getenv(workerVar);
  if (!w) return false;
  std::vector<std::string> f;
  for (std::string_view rest = w;;) {
    size_t i = rest.find('\n');
    f.emplace_back(rest.substr(0, i));
    if (i == std::string_view::npos) break;
    rest.remove_prefix(i + 1);
  }
  // The order is directory, report file, seed, links refused, seconds and operations, the same as
  // fsx writes. Any other number of fields exits with 2 and leaves no report.
  if (f.size() != 6) ::_exit(2);
  work(f[0], f[1], std::stoull(f[2]), f[3] == "1", std::stod(f[4]), std::stoi(f[5]));
}();

}  // namespace

std::string fsx(const fsxOptions& o) {
  std::vector<std::pair<pid_t, std::string>> kids;
  for (int k = 0; k < o.procs; k++) {
    std::string dir = o.dir + "/p" + std::to_string(k);
    // The report lies beside the worker's directory, because a file inside it would make the
    // listing differ from the model.
    std::string out = o.dir + "/p" + std::to_string(k) + ".report";
    removeTree(dir);
    if (::mkdir(dir.c_str(), 0755) != 0) return "fsx: can't make " + dir + ": " + std::strerror(errno);
    // Newlines separate the fields, so o.dir can't contain one. Worker k gets seed + k: seed 7
    // with three processes gives 7, 8 and 9, and a report names its worker's own seed.
    std::string var = std::string(workerVar) + "=" + dir + "\n" + out + "\n" +
                      std::to_string(o.seed + static_cast<uint64_t>(k)) + "\n" + (o.linksRefused ? "1" : "0") +
                      "\n" + std::to_string(o.seconds) + "\n" + std::to_string(o.ops);
    pid_t pid = spawnSelf({var});
    if (pid < 0) return "fsx: can't start a worker: " + std::string(std::strerror(errno));
    kids.emplace_back(pid, out);
  }
  std::string reports;
  for (auto& [pid, out] : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    std::string r = readFile(out);
    // A worker killed by a signal had no chance to write a report, so the raw wait status is given
    // in its place.
    reports += r.empty() ? "fsx: a process died (status " + std::to_string(status) + ")\n" : r;
  }
  return reports;
}

}  // namespace vorn::test
