// Helper connections, pushes and the control socket.
#include "host.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "rpc.h"

namespace vorn {

namespace {

// One helper connection. Request threads and pushes share it; the descriptor closes when the
// last of them lets go, so a number is never reused under a late writer.
struct conn {
  explicit conn(int f) : fd(f) {}
  ~conn() { ::close(fd); }
  const int fd;
  std::mutex mu;                       // one message at a time on the wire
  std::atomic<bool> alive{true};
  std::atomic<bool> subscribed{false};
  uint64_t order = 0;                  // when it subscribed; the newest is asked questions
  std::mutex flightMu;                 // a leaf
  std::condition_variable flightCv;
  int inFlight = 0;                    // under flightMu: requests taken and not yet answered
};

// Lock order: conns.mu -> conn::mu; asks.mu is a leaf.
struct {
  std::mutex mu;
  std::vector<std::shared_ptr<conn>> list;   // under mu: the live connections
  uint64_t subscriptions = 0;                // under mu
} conns;

struct askSlot {
  std::optional<json> r;   // under asks.mu
};
struct {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<askSlot>> pending;   // under mu, by qid
  uint64_t next = 0;                                        // under mu
} asks;

// What one guest can make the host hold. Past maxConns a new connection is closed at once;
// past maxInFlight a connection is not read until one of its requests is answered; threads past
// maxThreads are not started, their work waits for a running one.
constexpr size_t maxConns = 128;
constexpr int maxInFlight = 64;
constexpr size_t maxThreads = 512;        // more than maxConns: readers never take them all
constexpr size_t maxLine = 64 << 20;      // no request is that long (answers come close)
constexpr size_t smallLine = 1 << 20;     // partial lines past this draw on lineBudget
constexpr int64_t lineBudget = 256 << 20;
std::atomic<int64_t> bigLines{0};         // bytes of partial lines past smallLine, all connections
constexpr timeval sendLimit{30, 0};       // a helper that reads nothing for this long is dropped

bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sendBytes(conn& c, const std::string& out) {
  std::lock_guard lk(c.mu);
  if (!c.alive) return;
  if (!sendAll(c.fd, out)) {
    c.alive = false;
    ::shutdown(c.fd, SHUT_RDWR);   // the reader sees the end and drops the connection
  }
}

void sendTo(conn& c, const json& m, std::string_view bin = {}) {
  std::string out = encode(m);
  out += '\n';
  out.append(bin);
  sendBytes(c, out);
}

void reply(conn& c, const json& id, json r, std::string_view bin = {}) {
  if (hostCfg.delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(hostCfg.delayUs));
  if (!id.is_null()) r["id"] = id;
  sendTo(c, r, bin);
}

// Takes the answer out of req: an "edits" answer can hold a hundred thousand records, and a
// copy of them would cost as much as reading them.
void answer(json& req) {
  std::string qid = str(req, "qid");
  std::lock_guard lk(asks.mu);
  auto it = asks.pending.find(qid);
  if (it == asks.pending.end()) return;
  auto r = req.find("r");
  it->second->r = r == req.end() ? json(nullptr) : std::move(*r);
  asks.pending.erase(it);
  asks.cv.notify_all();
}

void handleRequest(const std::shared_ptr<conn>& c, json req);

// Lets the connection's reader take one more request.
struct flightSlot {
  explicit flightSlot(std::shared_ptr<conn> to) : c(std::move(to)) {}
  flightSlot(const flightSlot&) = delete;
  ~flightSlot() {
    {
      std::lock_guard lk(c->flightMu);
      c->inFlight--;
    }
    c->flightCv.notify_one();
  }
  std::shared_ptr<conn> c;
};

json idOf(const json& req) {
  auto it = req.find("id");
  return it != req.end() && it->is_number() ? *it : json(nullptr);
}

// Never throws: memory running short fails one request, not the host.
void handle(std::shared_ptr<conn> c, json req) {
  flightSlot slot(c);
  json id = idOf(req);
  try {
    handleRequest(c, std::move(req));
  } catch (const std::exception&) {
    try {
      reply(*c, id, {{"err", "EIO"}});
    } catch (const std::exception&) {
    }
  }
}

void handleRequest(const std::shared_ptr<conn>& c, json req) {
  json id = idOf(req);
  auto op = req.find("op");
  if (op == req.end() || !op->is_string()) return reply(*c, id, {{"err", "EINVAL"}});
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "subscribe") {
    {
      std::lock_guard lk(conns.mu);
      c->order = ++conns.subscriptions;
    }
    c->subscribed = true;
    return reply(*c, id, json::object());
  }
  fault f = faultFor(name);
  switch (f.action) {
    case faultAction::hang:
      return;
    case faultAction::drop:
      // The reader sees the end and drops the connection, as when the host dies.
      ::shutdown(c->fd, SHUT_RDWR);
      return;
    case faultAction::error:
      return reply(*c, id, {{"err", f.err}});
    case faultAction::delay:
      std::this_thread::sleep_for(std::chrono::microseconds(f.us));
      break;
    default:
      break;
  }
  std::string bin;
  json r = hostHandle(name, req, bin);
  if (f.action == faultAction::garbage) garble(r, bin);
  if (f.action == faultAction::truncate) {
    // Half a line: no reader can take it for a reply.
    if (!id.is_null()) r["id"] = id;
    std::string line = encode(r);
    line.resize(line.size() / 2);
    return sendBytes(*c, line + "\n");
  }
  reply(*c, id, std::move(r), bin);
}

void drop(const std::shared_ptr<conn>& c) {
  {
    std::lock_guard lk(c->mu);
    c->alive = false;
  }
  std::lock_guard lk(conns.mu);
  std::erase(conns.list, c);
}

// Request threads are kept for the next request: starting a thread costs more than most
// requests do. A request that finds none idle starts one, so a slow request never holds up the
// rest, up to maxThreads; a thread idle for a while ends.
struct workerPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;   // under mu
  size_t idle = 0;                          // threads waiting for a job; under mu
  size_t threads = 0;                       // under mu
};
workerPool& workers = *new workerPool;
constexpr auto idleEnd = std::chrono::seconds(10);

void workerLoop() {
  std::unique_lock lk(workers.mu);
  for (;;) {
    workers.idle++;
    bool got = workers.cv.wait_for(lk, idleEnd, [] { return !workers.jobs.empty(); });
    workers.idle--;
    if (!got) break;
    std::function<void()> job = std::move(workers.jobs.front());
    workers.jobs.pop_front();
    lk.unlock();
    job();
    job = nullptr;   // what the job holds (its connection) goes before the wait
    lk.lock();
  }
  workers.threads--;
}

void runOnWorker(std::function<void()> job) {
  bool start;
  {
    std::lock_guard lk(workers.mu);
    workers.jobs.push_back(std::move(job));
    start = workers.jobs.size() > workers.idle && workers.threads < maxThreads;
    if (start) workers.threads++;
  }
  if (start) {
    try {
      std::thread(workerLoop).detach();
      return;
    } catch (const std::system_error&) {
      // At the system's limit: the job waits for a thread that is running already.
      std::lock_guard lk(workers.mu);
      workers.threads--;
    }
  }
  workers.cv.notify_one();
}

// One connection's reading; one thread at a time reads it.
struct connReader {
  explicit connReader(std::shared_ptr<conn> to) : c(std::move(to)), chunk(1 << 16) {}
  ~connReader() { bigLines -= counted; }
  std::shared_ptr<conn> c;
  std::string buf;
  std::vector<char> chunk;
  size_t skip = 0;       // attachment bytes still to pass over
  size_t scanned = 0;    // buf holds no line feed before this
  int64_t counted = 0;   // what buf holds past smallLine, as counted in bigLines
  // Accounts for buf's size; false when all connections together hold too much.
  bool account() {
    int64_t want = buf.size() > smallLine ? static_cast<int64_t>(buf.size() - smallLine) : 0;
    int64_t more = want - counted;
    if (more > 0 && bigLines.fetch_add(more) + more > lineBudget) {
      bigLines -= more;
      return false;
    }
    if (more < 0) bigLines += more;
    counted = want;
    return true;
  }
};

void readOn(std::shared_ptr<connReader> r);

// A request that is mostly answered at once (a stat, an open, the copy of a small file) is served
// by the thread that read it, which then reads on: no other thread wakes for it (measured: about
// 25 us off a "stat" round trip, 15-20 % off the open that copies a file up). One that takes
// longer than a tick (a cold disk, a big file, a fault) has the reading handed to another thread
// by the watchdog, so it holds up the requests behind it for a tick at most.
bool quickOp(const json& req) {
  auto it = req.find("op");
  return it != req.end() && it->is_string() &&
         (*it == "stat" || *it == "open" || *it == "readlink" || *it == "clone");
}

constexpr auto lingerTick = std::chrono::milliseconds(1);
constexpr int ticksToDoze = 100;   // the watchdog sleeps after this many ticks with nothing served

struct servingReader {
  std::shared_ptr<connReader> r;
  std::chrono::steady_clock::time_point since;
  uint64_t turn;   // which time the reader serves: one handed on meanwhile may be serving again
};
struct {
  std::mutex mu;
  std::condition_variable cv;
  std::map<connReader*, servingReader> serving;   // under mu: readers serving a request themselves
  uint64_t turns = 0;                             // under mu
  bool dozing = true;                             // under mu: the watchdog waits to be woken
  bool started = false;
} lingering;

void lingerWatchdog() {
  std::unique_lock lk(lingering.mu);
  int idle = 0;
  for (;;) {
    if (lingering.dozing) {
      lingering.cv.wait(lk);
      continue;
    }
    lingering.cv.wait_for(lk, lingerTick);
    idle = lingering.serving.empty() ? idle + 1 : 0;
    if (idle >= ticksToDoze) {
      lingering.dozing = true;
      idle = 0;
      continue;
    }
    std::vector<std::shared_ptr<connReader>> late;
    auto now = std::chrono::steady_clock::now();
    for (auto it = lingering.serving.begin(); it != lingering.serving.end();) {
      if (now - it->second.since < lingerTick) {
        ++it;
        continue;
      }
      late.push_back(std::move(it->second.r));
      it = lingering.serving.erase(it);
    }
    lk.unlock();
    for (auto& r : late) runOnWorker([r] { readOn(r); });
    lk.lock();
  }
}

// The reader serves a request itself; gives its turn.
uint64_t beginServing(const std::shared_ptr<connReader>& r) {
  std::lock_guard lk(lingering.mu);
  uint64_t turn = ++lingering.turns;
  lingering.serving[r.get()] = {r, std::chrono::steady_clock::now(), turn};
  if (!lingering.started) {
    try {
      std::thread(lingerWatchdog).detach();
      lingering.started = true;
    } catch (const std::system_error&) {
      // Without it a slow request holds up the ones behind it until it ends.
    }
  }
  if (lingering.dozing) {
    lingering.dozing = false;
    lingering.cv.notify_one();
  }
  return turn;
}

// Whether the reader still has the reading after its turn: false when the watchdog handed it on
// meanwhile (and the new reader may be serving a turn of its own).
bool endServing(const std::shared_ptr<connReader>& r, uint64_t turn) {
  std::lock_guard lk(lingering.mu);
  auto it = lingering.serving.find(r.get());
  if (it == lingering.serving.end() || it->second.turn != turn) return false;
  lingering.serving.erase(it);
  return true;
}

// Waits until the connection may take one more request, and takes it.
void takeSlot(conn& c) {
  std::unique_lock lk(c.flightMu);
  c.flightCv.wait(lk, [&] { return c.inFlight < maxInFlight; });
  c.inFlight++;
}

// Reads until a request is whole, then hands the reading on to another thread and answers the
// request itself, so that no reply waits for a thread to wake; a quick one it answers and reads
// on (quickOp). Requests run side by side: a slow one never holds up the rest.
void readOn(std::shared_ptr<connReader> r) {
  conn& c = *r->c;
  std::string& buf = r->buf;
  try {
    for (;;) {
      std::optional<json> mine;
      size_t at = 0;
      for (;;) {
        if (r->skip) {
          size_t k = std::min(r->skip, buf.size() - at);
          r->skip -= k;
          at += k;
          if (r->skip) break;
        }
        size_t nl = buf.find('\n', std::max(at, r->scanned));
        if (nl == std::string::npos) {
          r->scanned = buf.size();   // a long line is looked through once, not once per read
          break;
        }
        std::string_view line(buf.data() + at, nl - at);
        at = nl + 1;
        // The request before this one goes to a thread of its own.
        if (mine) runOnWorker([c = r->c, req = std::move(*mine)]() mutable { handle(c, std::move(req)); });
        mine.reset();
        json req = decodeLine(line);
        if (req.is_discarded()) {
          const char* why = shallow(line) ? "not a JSON object" : "nested deeper than 128 levels";
          reply(c, nullptr, {{"err", "EINVAL"}, {"why", why}});
          continue;
        }
        double b = num(req, "bin");
        if (b > 0) r->skip = b < 1e15 ? static_cast<size_t>(b) : SIZE_MAX;
        // An answer is quick and may be what a busy connection's other work waits for.
        if (str(req, "op") == "answer") {
          answer(req);
          reply(c, idOf(req), json::object());
          continue;
        }
        takeSlot(c);
        mine = std::move(req);
      }
      buf.erase(0, at);
      r->scanned = r->scanned > at ? r->scanned - at : 0;
      if (buf.size() > maxLine) break;   // no request is that long; a broken peer
      if (!r->account()) {
        fprintf(stderr, "vorn-host: helper connections hold too many long lines; one is dropped\n");
        break;
      }
      if (mine && quickOp(*mine)) {
        uint64_t turn = beginServing(r);
        handle(r->c, std::move(*mine));
        if (!endServing(r, turn)) return;
        continue;
      }
      if (mine) {
        runOnWorker([r] { readOn(r); });
        handle(r->c, std::move(*mine));
        return;
      }
      ssize_t n = ::read(c.fd, r->chunk.data(), r->chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(r->chunk.data(), static_cast<size_t>(n));
    }
  } catch (const std::exception&) {
    // Out of memory for this connection's lines: it goes, the host stays.
  }
  drop(r->c);
}

void serveControlConn(int fd);

}  // namespace

int listenUnix(const std::string& path, int& fd, std::string& problem) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    problem = path + ": socket path too long";
    return ENAMETOOLONG;
  }
  memcpy(a.sun_path, path.data(), path.size());
  // Only a socket left behind by an earlier run is replaced, never another kind of file.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      problem = path + ": exists and is not a socket";
      return EEXIST;
    }
    int probe = connectUnix(path);
    if (probe >= 0) {
      ::close(probe);
      problem = path + ": another host is listening there";
      return EADDRINUSE;
    }
    ::unlink(path.c_str());
  }
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 128) < 0) {
    int err = errno;
    problem = path + ": " + strerror(err);
    return err;
  }
  return 0;
}

void serveHelpers(int lfd) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      fatal("vorn-host: accept: %s", strerror(errno));
    }
    // Out of memory, a connection is lost, not the host.
    try {
      ufd owned(fd);
      auto c = std::make_shared<conn>(fd);
      owned.release();
      {
        std::lock_guard lk(conns.mu);
        if (conns.list.size() >= maxConns) continue;   // closed as c goes
        conns.list.push_back(c);
      }
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
      try {
        runOnWorker([r = std::make_shared<connReader>(c)] { readOn(r); });
      } catch (const std::exception&) {
        drop(c);
      }
    } catch (const std::exception&) {
    }
  }
}

void pushAll(const json& m) {
  std::vector<std::shared_ptr<conn>> to;
  {
    std::lock_guard lk(conns.mu);
    for (auto& c : conns.list)
      if (c->subscribed) to.push_back(c);
  }
  for (auto& c : to) sendTo(*c, m);
}

int helperCount() {
  std::lock_guard lk(conns.mu);
  int n = 0;
  for (auto& c : conns.list) n += c->subscribed ? 1 : 0;
  return n;
}

json askNewest(const json& q, double timeout) {
  std::shared_ptr<conn> to;
  {
    std::lock_guard lk(conns.mu);
    for (auto& c : conns.list)
      if (c->subscribed && c->alive && (!to || c->order > to->order)) to = c;
  }
  if (!to) return {{"err", "no helper is connected"}};
  auto slot = std::make_shared<askSlot>();
  std::string qid;
  {
    std::lock_guard lk(asks.mu);
    qid = std::to_string(++asks.next);
    asks.pending[qid] = slot;
  }
  json m = q;
  m["push"] = "ask";
  m["qid"] = qid;
  sendTo(*to, m);
  double secs = timeout > 0 && timeout < 1e9 ? timeout : 1e9;   // 0, or anything out of range: for ever
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  std::unique_lock lk(asks.mu);
  while (!slot->r) {
    if (!to->alive) break;
    if (std::chrono::steady_clock::now() >= until) break;
    asks.cv.wait_for(lk, std::chrono::milliseconds(100));
  }
  if (slot->r) {
    json out = json::object();
    out["r"] = std::move(*slot->r);
    return out;
  }
  asks.pending.erase(qid);
  return {{"err", to->alive ? "no answer in time" : "the helper went away"}};
}

namespace {

json control(const json& req) {
  std::string op = str(req, "op");
  if (op == "ask") {
    json q = object(req, "q");
    if (str(q, "q").empty()) return {{"err", "a question needs \"q\""}};
    return askNewest(q, num(req, "timeout"));
  }
  if (op == "where") {   // for diff: which base path a key names now
    std::string bin;
    return hostHandle("where", {{"k", str(req, "k")}}, bin);
  }
  if (op == "commit") return controlCommit(req);
  if (op == "gc") return controlGc(req);
  if (op == "inval") {
    json m = object(req, "inval");
    m["push"] = "inval";
    pushAll(m);
    return {{"helpers", helperCount()}};
  }
  return {{"err", "unknown control request"}};
}

void serveControlConn(int fd) {
  ufd owned(fd);
  std::string buf;
  char chunk[4096];
  try {
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string_view line = std::string_view(buf).substr(0, nl);
        json req = decodeLine(line);
        json r = !req.is_discarded()  ? control(req)
                 : shallow(line)     ? json{{"err", "not a JSON object"}}
                                     : json{{"err", "nested deeper than 128 levels"}};
        buf.erase(0, nl + 1);
        if (!sendAll(fd, encode(r) + "\n")) return;
      }
      if (buf.size() > maxLine) break;
    }
  } catch (const std::exception&) {
    // Out of memory for this request: the connection goes, the host stays.
  }
}

}  // namespace

void serveControl(int lfd) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      std::thread(serveControlConn, fd).detach();
    } catch (const std::system_error&) {
      ::close(fd);   // at the system's thread limit: this caller may try again
    }
  }
}

}  // namespace vorn
