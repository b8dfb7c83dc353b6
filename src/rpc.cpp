#include "rpc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base.h"
#include "stats.h"

namespace vorn {

std::atomic<rpc*> hostLink{nullptr};

// A reply slot: room for one message.
struct rpc::slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<msg> m;
};

rpc::rpc(int fd, pushFn onPush) : fd_(fd), onPush_(onPush) {
  w_.reserve(65536);
  std::thread([this] { read(); }).detach();
}

int rpc::call(std::string_view op, json m, msg& reply) {
#if defined(VORN_CHECK_LOCKS) || !defined(NDEBUG)
  if (holdsTree) {
    std::fprintf(stderr, "vorn-helper: \"%.*s\" asked of Vorn with the tree lock held\n",
                 static_cast<int>(op.size()), op.data());
    std::abort();
  }
#endif
  auto s = std::make_shared<slot>();
  if (!m.is_object()) m = json::object();
  uint64_t id;
  {
    std::lock_guard lk(mu);
    id = ++next_;
    pending_[id] = s;
    m["id"] = id;
    m["op"] = std::string(op);
    w_.clear();
    encodeInto(w_, m);
    w_ += '\n';
    count("m." + std::string(op), 1);
    count("m.bytes.out", static_cast<int64_t>(w_.size()));
    // Write failures are not reported: a broken connection ends the process through the reader.
    for (size_t off = 0; off < w_.size();) {
      ssize_t n = ::send(fd_, w_.data() + off, w_.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += n;
    }
    if (w_.capacity() > 65536) {
      w_.clear();
      w_.shrink_to_fit();
      w_.reserve(65536);
    }
  }
  waitScope& w = thisWait();
  if (w.blocks) w.blocks();
  std::unique_lock lk(s->mu);
  if (!w.cancelled) {
    s->cv.wait(lk, [&] { return s->m.has_value(); });
  } else {
    // The caller may give up: look every few milliseconds.
    while (!s->cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return s->m.has_value(); })) {
      if (!w.cancelled(w.arg)) continue;
      lk.unlock();
      {
        std::lock_guard plk(mu);
        pending_.erase(id);   // the reply, if it comes, finds no one
      }
      reply = msg{};
      reply.j["err"] = "EINTR";
      return EINTR;
    }
  }
  reply = std::move(*s->m);
  std::string err = str(reply.j, "err");
  return err.empty() ? 0 : errnoOf(err);
}

namespace {

// Buffered reader over the socket (1 MiB).
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd), buf_(1 << 20) {}
  // Appends up to and including the next '\n' to line; false at end of stream or on error.
  bool readLine(std::string& line) {
    line.clear();
    for (;;) {
      char* b = buf_.data() + pos_;
      char* nl = static_cast<char*>(memchr(b, '\n', end_ - pos_));
      if (nl) {
        size_t n = nl - b + 1;
        line.append(b, n);
        pos_ += n;
        return true;
      }
      line.append(b, end_ - pos_);
      pos_ = end_ = 0;
      if (!fillBuf()) return false;
    }
  }
  bool readFull(char* dst, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        pos_ = end_ = 0;
        if (!fillBuf()) return false;
      }
      size_t k = std::min(n, end_ - pos_);
      memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }

 private:
  bool fillBuf() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ = n;
      return true;
    }
  }
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Largest attachment taken; a bigger announced count means a broken peer.
constexpr double maxAttachment = 1ull << 40;
constexpr size_t attachmentStep = 16 << 20;

}  // namespace

bool readMessages(int fd, const std::function<void(msg)>& take) {
  lineReader r(fd);
  std::string line;
  std::string bin;
  for (;;) {
    if (!r.readLine(line)) return true;
    count("m.bytes.in", static_cast<int64_t>(line.size()));
    std::string_view body(line);
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    json j = decodeLine(body);
    if (j.is_discarded()) continue;
    msg m;
    auto binIt = j.find("bin");
    if (binIt != j.end() && binIt->is_number()) {
      double nd = binIt->get<double>();
      // A negative, non-finite or absurd count cannot be honoured; the stream can no longer be
      // framed, so it ends like a cut-short attachment.
      if (!(nd >= 0) || nd >= maxAttachment) return false;
      size_t n = static_cast<size_t>(nd);
      count("m.bytes.in", static_cast<int64_t>(n));
      // Grown as the bytes come, so a count the peer never sends costs nothing.
      bin.clear();
      try {
        while (bin.size() < n) {
          size_t have = bin.size();
          bin.resize(have + std::min(n - have, attachmentStep));
          if (!r.readFull(bin.data() + have, bin.size() - have)) return false;
        }
      } catch (const std::exception&) {
        return false;
      }
      if (boolean(j, "multi")) {
        m.lists = manyListings(bin);
        m.hasLists = true;
      } else {
        // The buffer is kept with the listing: one left large by an earlier message is not.
        m.list = listing(bin.capacity() > 2 * bin.size() + 4096 ? std::string(bin) : std::move(bin));
        m.hasList = true;
      }
      if (bin.capacity() > (1 << 20)) std::string().swap(bin);
    }
    m.j = std::move(j);
    take(std::move(m));
  }
}

void rpc::read() {
  readMessages(fd_, [this](msg m) {
    auto pushIt = m.j.find("push");
    if (pushIt != m.j.end() && pushIt->is_string()) {
      if (!onPush_) return;
      std::string kind = pushIt->get<std::string>();
      runPush(onPush_, std::move(kind), std::move(m));
      return;
    }
    auto idIt = m.j.find("id");
    if (idIt == m.j.end() || !idIt->is_number()) return;
    double idd = idIt->get<double>();
    if (!(idd >= 0) || idd >= 18446744073709551616.0) return;
    uint64_t id = static_cast<uint64_t>(idd);
    std::shared_ptr<slot> s;
    {
      std::lock_guard lk(mu);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        s = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      s->m = std::move(m);
    }
    s->cv.notify_one();
  });
  fatal("vorn-helper: Vorn closed the connection");
}

int connectUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -ENAMETOOLONG;
  memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

int dialSocket(const std::string& path) {
  int fd = -1;
  for (int attempt = 0; attempt < 100; attempt++) {
    fd = connectUnix(path);
    if (fd >= 0) break;
    ::usleep(50 * 1000);
  }
  return fd;
}

int dial(const std::string& path, std::unique_ptr<rpc>& out, pushFn onPush) {
  int fd = dialSocket(path);
  if (fd < 0) return -fd;
  out = std::make_unique<rpc>(fd, onPush);
  return 0;
}

waitScope& thisWait() {
  thread_local waitScope w;
  return w;
}

namespace {

bool givenUp(const waitScope& w) { return w.cancelled && w.cancelled(w.arg); }

}  // namespace

bool waitOutside(const std::function<void()>& fn) {
  waitScope& w = thisWait();
  if (!w.guard) {
    if (w.blocks) w.blocks();
    fn();
    return true;
  }
  if (!w.guard->release()) return false;
  if (w.blocks) w.blocks();   // with the tree let go: it may start a thread
  waitGuard* g = std::exchange(w.guard, nullptr);
  try {
    fn();
  } catch (...) {
    w.guard = g;
    throw;
  }
  w.guard = g;
  if (givenUp(w)) g->gaveUp();
  g->reacquire();
  return true;
}

int call(std::string_view op, json m, msg& reply) {
  uint64_t seq = 0;
  return call(op, std::move(m), reply, seq, nullptr, nullptr);
}

int call(std::string_view op, json m, msg& reply, uint64_t& seq, uint64_t (*now)(),
         const std::function<bool(uint64_t)>& stale) {
  waitScope& w = thisWait();
  if (givenUp(w)) {
    if (w.guard) w.guard->gaveUp();
    reply = msg{};
    reply.j["err"] = "EINTR";
    return EINTR;
  }
  rpc* h = hostLink.load();
  if (!h) return EIO;
  if (!w.guard) {
    seq = now ? now() : 0;
    return h->call(op, std::move(m), reply);
  }
  std::string key(op);
  key += ' ';
  encodeInto(key, m);
  int err = 0;
  if (w.guard->replay(key, reply, err, seq) && !(stale && stale(seq))) return err;
  (void)w.guard->release();
  seq = now ? now() : 0;
  err = h->call(op, std::move(m), reply);
  if (err == EINTR && givenUp(w)) w.guard->gaveUp();
  w.guard->remember(key, reply, err, seq);
  w.guard->reacquire();
  return err;
}

int call(std::string_view op, json m) {
  msg r;
  return call(op, std::move(m), r);
}

}  // namespace vorn
