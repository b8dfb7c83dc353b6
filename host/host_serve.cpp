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

constexpr size_t maxLine = 64 << 20;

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

void answer(const json& req) {
  std::string qid = str(req, "qid");
  std::lock_guard lk(asks.mu);
  auto it = asks.pending.find(qid);
  if (it == asks.pending.end()) return;
  auto r = req.find("r");
  it->second->r = r == req.end() ? json(nullptr) : *r;
  asks.pending.erase(it);
  asks.cv.notify_all();
}

void handle(std::shared_ptr<conn> c, json req) {
  json id = req.contains("id") && req["id"].is_number() ? req["id"] : json(nullptr);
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
  if (name == "answer") {
    answer(req);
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
// rest; a thread idle for a while ends.
struct workerPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;   // under mu
  size_t idle = 0;                          // threads waiting for a job; under mu
};
workerPool& workers = *new workerPool;
constexpr auto idleEnd = std::chrono::seconds(10);

void workerLoop() {
  std::unique_lock lk(workers.mu);
  for (;;) {
    workers.idle++;
    bool got = workers.cv.wait_for(lk, idleEnd, [] { return !workers.jobs.empty(); });
    workers.idle--;
    if (!got) return;
    std::function<void()> job = std::move(workers.jobs.front());
    workers.jobs.pop_front();
    lk.unlock();
    job();
    job = nullptr;   // what the job holds (its connection) goes before the wait
    lk.lock();
  }
}

void runOnWorker(std::function<void()> job) {
  bool start;
  {
    std::lock_guard lk(workers.mu);
    workers.jobs.push_back(std::move(job));
    start = workers.jobs.size() > workers.idle;
  }
  if (start) std::thread(workerLoop).detach();
  else workers.cv.notify_one();
}

// One connection's reading; one thread at a time reads it.
struct connReader {
  explicit connReader(std::shared_ptr<conn> to) : c(std::move(to)), chunk(1 << 16) {}
  std::shared_ptr<conn> c;
  std::string buf;
  std::vector<char> chunk;
  size_t skip = 0;   // attachment bytes still to pass over
};

// Reads until a request is whole, then hands the reading on to another thread and answers the
// request itself, so that no reply waits for a thread to wake. Requests run side by side: a slow
// one never holds up the rest.
void readOn(std::shared_ptr<connReader> r) {
  conn& c = *r->c;
  std::string& buf = r->buf;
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
      size_t nl = buf.find('\n', at);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + at, nl - at);
      at = nl + 1;
      json req = decodeLine(line);
      if (req.is_discarded()) {
        reply(c, nullptr, {{"err", "EINVAL"}});
        continue;
      }
      double b = num(req, "bin");
      if (b > 0) r->skip = b < 1e15 ? static_cast<size_t>(b) : SIZE_MAX;
      if (mine) runOnWorker([c = r->c, req = std::move(*mine)]() mutable { handle(c, std::move(req)); });
      mine = std::move(req);
    }
    buf.erase(0, at);
    if (buf.size() > maxLine) break;   // no request is that long; a broken peer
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
    auto c = std::make_shared<conn>(fd);
    {
      std::lock_guard lk(conns.mu);
      conns.list.push_back(c);
    }
    runOnWorker([r = std::make_shared<connReader>(c)] { readOn(r); });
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
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout > 0 ? timeout : 1e9);
  std::unique_lock lk(asks.mu);
  while (!slot->r) {
    if (!to->alive) break;
    if (std::chrono::steady_clock::now() >= until) break;
    asks.cv.wait_for(lk, std::chrono::milliseconds(100));
  }
  if (slot->r) return {{"r", *slot->r}};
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
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      json req = decodeLine(std::string_view(buf).substr(0, nl));
      buf.erase(0, nl + 1);
      json r = req.is_discarded() ? json{{"err", "not a JSON object"}} : control(req);
      if (!sendAll(fd, encode(r) + "\n")) break;
    }
    if (buf.size() > maxLine) break;
  }
  ::close(fd);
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
    std::thread(serveControlConn, fd).detach();
  }
}

}  // namespace vorn
