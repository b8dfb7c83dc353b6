// The CPU profile: SIGPROF on process CPU time samples whichever thread is running; the signal
// handler only copies the stack into a preallocated ring, and the profile's own task drains
// the ring, then writes a gzip-compressed pprof profile with the mappings of /proc/self/maps.
#include "stats.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>
#include <zlib.h>

#include "base.h"

namespace vorn {

namespace {

constexpr int64_t periodNs = 10'000'000;   // 100 samples per CPU second
constexpr int maxDepth = 64;
constexpr size_t ringSlots = 1024;         // drained every 100 ms: room for hundreds of CPUs

enum : int { slotFree, slotWriting, slotReady };

struct sampleSlot {
  std::atomic<int> state{slotFree};
  int depth = 0;
  uintptr_t pcs[maxDepth];
};

// The handler reads only atomics and the ring; slots is set before recording turns on and
// freed only after recording is off and no handler is inside.
struct profiler {
  std::atomic<bool> busy{false};        // a profile is being recorded; claimed by profileFor
  std::atomic<bool> recording{false};
  std::atomic<int> inHandler{0};
  std::atomic<uint64_t> next{0};
  std::atomic<sampleSlot*> slots{nullptr};
  bool handlerSet = false;              // touched only by the holder of busy
};
constinit profiler prof;

uintptr_t interruptedPc(void* uc) {
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return ctx->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
  return ctx->uc_mcontext.pc;
#else
  (void)ctx;
  return 0;
#endif
}

struct stackWalk {
  uintptr_t* pcs;
  int depth;
  uintptr_t leaf;
  bool inside;   // past the handler's own frames
};

_Unwind_Reason_Code walkStep(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<stackWalk*>(arg);
  int exact = 0;
  uintptr_t ip = _Unwind_GetIPInfo(ctx, &exact);
  if (!w->inside) {
    // The interrupted frame is the one whose ip is not a return address; it is already stored.
    if (exact && ip == w->leaf) w->inside = true;
    return _URC_NO_REASON;
  }
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address points past the call; one byte back lands inside it.
  w->pcs[w->depth++] = exact ? ip : ip - 1;
  return w->depth == maxDepth ? _URC_END_OF_STACK : _URC_NO_REASON;
}

_Unwind_Reason_Code walkNothing(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// Async-signal-safe: atomics, the ring, and the unwinder, whose frame lookup takes no lock.
void onProf(int, siginfo_t*, void* uc) {
  int savedErrno = errno;
  prof.inHandler.fetch_add(1);
  if (prof.recording.load()) {
    sampleSlot* slots = prof.slots.load();
    sampleSlot& s = slots[prof.next.fetch_add(1) % ringSlots];
    int expected = slotFree;
    if (s.state.compare_exchange_strong(expected, slotWriting)) {
      // Where the handler runs late (deferred by a runtime), only the interrupted pc is known.
      stackWalk w{s.pcs, 1, uc ? interruptedPc(uc) : 0, false};
      s.pcs[0] = w.leaf;
      if (w.leaf != 0) _Unwind_Backtrace(walkStep, &w);
      s.depth = w.depth;
      s.state.store(w.leaf != 0 ? slotReady : slotFree);
    }
  }
  prof.inHandler.fetch_sub(1);
  errno = savedErrno;
}

// Samples gathered so far: one count per distinct stack.
using stackCounts = std::map<std::vector<uint64_t>, int64_t>;

void drain(sampleSlot* slots, stackCounts& out) {
  std::vector<uint64_t> stack;
  for (size_t i = 0; i < ringSlots; i++) {
    sampleSlot& s = slots[i];
    if (s.state.load() != slotReady) continue;
    stack.assign(s.pcs, s.pcs + s.depth);
    s.state.store(slotFree);
    out[stack]++;
  }
}

struct mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
  std::string buildId;
};

std::string readAll(const char* path) {
  ufd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string out;
  if (fd.get() < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Executable mappings, the program's own first.
std::vector<mapping> executableMappings() {
  std::vector<mapping> out;
  std::string maps = readAll("/proc/self/maps");
  size_t pos = 0;
  while (pos < maps.size()) {
    size_t eol = maps.find('\n', pos);
    if (eol == std::string::npos) eol = maps.size();
    std::string line = maps.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long start, limit, offset;
    char perms[8];
    int nameAt = -1;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset,
                    &nameAt) < 4 ||
        std::strchr(perms, 'x') == nullptr)
      continue;
    mapping m{start, limit, offset, nameAt > 0 ? line.substr(size_t(nameAt)) : "", ""};
    out.push_back(std::move(m));
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe = n > 0 ? std::string(self, size_t(n)) : "";
  std::stable_partition(out.begin(), out.end(), [&](const mapping& m) { return m.file == exe; });
  return out;
}

struct loadedObject {
  std::vector<std::pair<uint64_t, uint64_t>> segments;   // loaded address ranges
  std::string buildId;                                   // hex
};

int collectObject(dl_phdr_info* info, size_t, void* arg) {
  loadedObject o;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    uint64_t at = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) o.segments.emplace_back(at, at + ph.p_memsz);
    if (ph.p_type != PT_NOTE || !o.buildId.empty()) continue;
    const char* notes = reinterpret_cast<const char*>(at);
    for (size_t pos = 0; pos + sizeof(ElfW(Nhdr)) <= ph.p_memsz;) {
      ElfW(Nhdr) nh;
      std::memcpy(&nh, notes + pos, sizeof nh);
      size_t name = pos + sizeof nh;
      size_t desc = name + ((size_t(nh.n_namesz) + 3) & ~size_t(3));
      size_t after = desc + ((size_t(nh.n_descsz) + 3) & ~size_t(3));
      if (after > ph.p_memsz) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0) {
        static const char hex[] = "0123456789abcdef";
        for (size_t j = desc; j < desc + nh.n_descsz; j++) {
          auto b = static_cast<unsigned char>(notes[j]);
          o.buildId += hex[b >> 4];
          o.buildId += hex[b & 15];
        }
        break;
      }
      pos = after;
    }
  }
  static_cast<std::vector<loadedObject>*>(arg)->push_back(std::move(o));
  return 0;
}

void addBuildIds(std::vector<mapping>& maps) {
  std::vector<loadedObject> objs;
  ::dl_iterate_phdr(collectObject, &objs);
  for (mapping& m : maps)
    for (const loadedObject& o : objs)
      for (auto [lo, hi] : o.segments)
        if (m.start >= lo && m.start < hi) m.buildId = o.buildId;
}

// Protocol buffer output: varints and length-delimited fields, nothing more.
struct pb {
  std::string out;
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out += char((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += char(v);
  }
  void num(int field, uint64_t v) {   // zero is the default and is left out
    if (v == 0) return;
    varint(uint64_t(field) << 3);
    varint(v);
  }
  void bytes(int field, std::string_view s) {
    varint(uint64_t(field) << 3 | 2);
    varint(s.size());
    out += s;
  }
  void packed(int field, const std::vector<uint64_t>& vs) {
    pb body;
    for (uint64_t v : vs) body.varint(v);
    bytes(field, body.out);
  }
};

class stringTable {
 public:
  uint64_t operator()(const std::string& s) {
    auto [it, added] = index_.emplace(s, strings_.size());
    if (added) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& all() const { return strings_; }
 private:
  std::vector<std::string> strings_{""};
  std::unordered_map<std::string, uint64_t> index_{{"", 0}};
};

std::string encodeProfile(const stackCounts& stacks, const std::vector<mapping>& maps,
                          int64_t startNanos, int64_t durationNanos) {
  pb p;
  stringTable str;
  auto valueType = [&](int field, const std::string& type, const std::string& unit) {
    pb v;
    v.num(1, str(type));
    v.num(2, str(unit));
    p.bytes(field, v.out);
  };
  valueType(1, "samples", "count");
  valueType(1, "cpu", "nanoseconds");

  std::unordered_map<uint64_t, uint64_t> locationIds;   // address -> id
  std::vector<uint64_t> addresses;
  for (const auto& [stack, n] : stacks) {
    std::vector<uint64_t> ids;
    for (uint64_t a : stack) {
      auto [it, added] = locationIds.emplace(a, addresses.size() + 1);
      if (added) addresses.push_back(a);
      ids.push_back(it->second);
    }
    pb s;
    s.packed(1, ids);
    s.packed(2, {uint64_t(n), uint64_t(n * periodNs)});
    p.bytes(2, s.out);
  }

  for (size_t i = 0; i < maps.size(); i++) {
    const mapping& m = maps[i];
    pb b;
    b.num(1, i + 1);
    b.num(2, m.start);
    b.num(3, m.limit);
    b.num(4, m.offset);
    b.num(5, str(m.file));
    b.num(6, str(m.buildId));
    p.bytes(3, b.out);
  }

  for (size_t i = 0; i < addresses.size(); i++) {
    pb l;
    l.num(1, i + 1);
    for (size_t j = 0; j < maps.size(); j++)
      if (addresses[i] >= maps[j].start && addresses[i] < maps[j].limit) {
        l.num(2, j + 1);
        break;
      }
    l.num(3, addresses[i]);
    p.bytes(4, l.out);
  }

  for (const std::string& s : str.all()) p.bytes(6, s);   // the table is complete by now
  p.num(9, uint64_t(startNanos));
  p.num(10, uint64_t(durationNanos));
  pb period;
  period.num(1, str("cpu"));
  period.num(2, str("nanoseconds"));
  p.bytes(11, period.out);
  p.num(12, periodNs);
  return p.out;
}

// 0 or errno.
int writeGzip(int fd, const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return ENOMEM;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  int err = 0;
  unsigned char buf[65536];
  for (int rc = Z_OK; rc != Z_STREAM_END && err == 0;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) err = EIO;
    for (size_t done = 0, n = sizeof buf - z.avail_out; done < n && err == 0;) {
      ssize_t w = ::write(fd, buf + done, n - done);
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += size_t(w);
    }
  }
  deflateEnd(&z);
  return err;
}

int64_t wallNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int setTimer(int64_t ns) {   // 0 or errno
  itimerval it{};
  it.it_interval.tv_usec = ns / 1000;
  it.it_value.tv_usec = ns / 1000;
  return ::setitimer(ITIMER_PROF, &it, nullptr) < 0 ? errno : 0;
}

// Ends recording and waits out any handler still writing, so the ring can be read and freed.
void stopRecording() {
  setTimer(0);
  prof.recording.store(false);
  while (prof.inHandler.load() != 0) std::this_thread::yield();
}

void releaseProfile(sampleSlot* slots) {
  prof.slots.store(nullptr);
  delete[] slots;
  prof.busy.store(false);
}

void recordFor(ufd file, sampleSlot* slots, int64_t ns, int64_t startNanos) {
  using clock = std::chrono::steady_clock;
  auto begun = clock::now();
  auto deadline = begun + std::chrono::nanoseconds(ns);
  stackCounts stacks;
  for (;;) {
    drain(slots, stacks);
    auto now = clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  stopRecording();
  drain(slots, stacks);
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - begun).count();
  std::vector<mapping> maps = executableMappings();
  addBuildIds(maps);
  writeGzip(file.get(), encodeProfile(stacks, maps, startNanos, took));
  file.reset();
  releaseProfile(slots);
}

}  // namespace

std::string profileFor(double seconds) {
  if (prof.busy.exchange(true)) return "";
  std::string path = scratch + "/helper.prof";
  ufd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  auto* slots = new (std::nothrow) sampleSlot[ringSlots];
  if (file.get() < 0 || slots == nullptr) {
    releaseProfile(slots);
    return "";
  }
  // Other tasks may be in interruptible calls when the signal lands: restart them.
  if (!prof.handlerSet) {
    struct sigaction sa {};
    sa.sa_sigaction = onProf;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPROF, &sa, nullptr) < 0) {
      releaseProfile(slots);
      return "";
    }
    // Kept for good: a signal still pending after a profile must not end the process.
    prof.handlerSet = true;
  }
  _Unwind_Backtrace(walkNothing, nullptr);   // the unwinder's one-time setup, outside the handler

  // Negative or not-a-number durations record nothing; the cap keeps nanoseconds in range.
  double clamped = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, 1e9);
  auto ns = static_cast<int64_t>(clamped * 1e9);
  int64_t startNanos = wallNanos();
  prof.slots.store(slots);
  prof.recording.store(true);
  if (setTimer(periodNs) != 0) {
    stopRecording();
    releaseProfile(slots);
    return "";
  }
  try {
    std::thread(recordFor, std::move(file), slots, ns, startNanos).detach();
  } catch (const std::system_error&) {
    stopRecording();
    releaseProfile(slots);
    return "";
  }
  return path;
}

}  // namespace vorn
