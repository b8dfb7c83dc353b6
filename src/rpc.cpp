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
  std::condition_variable cv;   // with mu of the rpc
  std::optional<msg> m;         // under mu
};

rpc::rpc(int fd, pushFn onPush) : fd_(fd), onPush_(onPush), in_(std::make_unique<msgReader>(fd)) {
  w_.reserve(65536);
  std::thread([this] { read(); }).detach();
}

rpc::~rpc() = default;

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
    lastCall_ = std::chrono::steady_clock::now();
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
  std::unique_lock lk(mu);
  // The caller reads the channel itself when nobody else does, so that its reply wakes it and
  // no reader thread in between (measured: 15 to 25 us off each of a run of calls).
  bool gaveUp = false;
  while (!s->m && !gaveUp) {
    if (!reading_) {
      reading_ = true;
      lk.unlock();
      int got;
      try {
        got = readUntil(*s, w);
      } catch (...) {
        lk.lock();
        reading_ = false;
        pending_.erase(id);
        passReadingLocked();
        throw;
      }
      lk.lock();
      reading_ = false;
      if (got == 0) pending_.erase(id);   // given up: the channel goes to a caller still waiting
      passReadingLocked();
      if (got < 0) {
        lk.unlock();
        fatal("vorn-helper: Vorn closed the connection");
      }
      gaveUp = got == 0;
    } else if (!w.cancelled) {
      s->cv.wait(lk);
    } else if (s->cv.wait_for(lk, std::chrono::milliseconds(5)) == std::cv_status::timeout) {
      gaveUp = !s->m && w.cancelled(w.arg);   // the caller may give up: look every few milliseconds
    }
  }
  if (!s->m) {
    pending_.erase(id);   // the reply, if it comes, finds no one
    reply = msg{};
    reply.j["err"] = "EINTR";
    return EINTR;
  }
  reply = std::move(*s->m);
  std::string err = str(reply.j, "err");
  return err.empty() ? 0 : errnoOf(err);
}

namespace {

using stopFn = std::function<bool()>;
constexpr int stopped = 2;   // a read that stop ended before it waited

// Buffered reader over the socket (1 MiB). With a stop, a wait for more bytes looks at it every
// few milliseconds and ends when it says so; what came so far is kept for the next read.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd), buf_(1 << 20) {}
  // Appends up to and including the next '\n' to line: 1 once it is there, 0 at the end of the
  // stream or on an error, or stopped.
  int readLine(std::string& line, const stopFn* stop) {
    for (;;) {
      char* b = buf_.data() + pos_;
      char* nl = static_cast<char*>(memchr(b, '\n', end_ - pos_));
      if (nl) {
        size_t n = nl - b + 1;
        line.append(b, n);
        pos_ += n;
        return 1;
      }
      line.append(b, end_ - pos_);
      pos_ = end_ = 0;
      if (int r = fillBuf(stop); r != 1) return r;
    }
  }
  // Reads between 1 and n bytes into dst and adds their count to got: 1, 0 at the end of the
  // stream or on an error, or stopped.
  int readSome(char* dst, size_t n, size_t& got, const stopFn* stop) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      if (int r = fillBuf(stop); r != 1) return r;
    }
    size_t k = std::min(n, end_ - pos_);
    memcpy(dst, buf_.data() + pos_, k);
    pos_ += k;
    got += k;
    return 1;
  }

 private:
  int fillBuf(const stopFn* stop) {
    for (;;) {
      if (stop) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 5);
        if (r == 0 && (*stop)()) return stopped;
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
      }
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      end_ = n;
      return 1;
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

// Messages off one stream, attachments included; one thread at a time. A read that a stop ended
// halfway is taken up by the next one.
class msgReader {
 public:
  explicit msgReader(int fd) : r_(fd) {}
  // 1 with the next message in m, 0 at the end of the stream, -1 when it can no longer be framed,
  // or stopped.
  int next(msg& m, const stopFn* stop = nullptr) {
    for (;;) {
      if (!inBin_) {
        int r = r_.readLine(line_, stop);
        if (r != 1) return r;
        count("m.bytes.in", static_cast<int64_t>(line_.size()));
        std::string_view body(line_);
        if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        json j = decodeLine(body);
        line_.clear();
        if (j.is_discarded()) continue;
        auto binIt = j.find("bin");
        if (binIt == j.end() || !binIt->is_number()) {
          m = msg{};
          m.j = std::move(j);
          return 1;
        }
        double nd = binIt->get<double>();
        // A negative, non-finite or absurd count cannot be honoured; the stream can no longer be
        // framed, so it ends like a cut-short attachment.
        if (!(nd >= 0) || nd >= maxAttachment) return -1;
        need_ = static_cast<size_t>(nd);
        count("m.bytes.in", static_cast<int64_t>(need_));
        head_ = std::move(j);
        bin_.clear();
        have_ = 0;
        inBin_ = true;
      }
      // Grown as the bytes come, so a count the peer never sends costs nothing.
      try {
        while (have_ < need_) {
          if (bin_.size() == have_) bin_.resize(have_ + std::min(need_ - have_, attachmentStep));
          int r = r_.readSome(bin_.data() + have_, bin_.size() - have_, have_, stop);
          if (r != 1) return r == stopped ? stopped : -1;
        }
      } catch (const std::exception&) {
        return -1;
      }
      inBin_ = false;
      m = msg{};
      if (boolean(head_, "multi")) {
        m.lists = manyListings(bin_);
        m.hasLists = true;
      } else {
        // The buffer is kept with the listing: one left large by an earlier message is not.
        m.list = listing(bin_.capacity() > 2 * bin_.size() + 4096 ? std::string(bin_) : std::move(bin_));
        m.hasList = true;
      }
      if (bin_.capacity() > (1 << 20)) std::string().swap(bin_);
      m.j = std::move(head_);
      return 1;
    }
  }

 private:
  lineReader r_;
  std::string line_;   // a line read in part
  bool inBin_ = false;   // the line is read, its attachment (need_ bytes, have_ so far) is not
  json head_;
  std::string bin_;
  size_t need_ = 0, have_ = 0;
};

bool readMessages(int fd, const std::function<void(msg)>& take) {
  msgReader in(fd);
  for (;;) {
    msg m;
    int got = in.next(m);
    if (got <= 0) return got == 0;
    take(std::move(m));
  }
}

// Caller holds mu and has just let the channel go. A caller still waiting reads next; with none,
// the reader thread takes over once the channel is quiet.
void rpc::passReadingLocked() {
  if (!pending_.empty()) pending_.begin()->second->cv.notify_one();
}

// Reads and delivers messages until s has its reply (1), the caller gave up (0), or the stream
// ended or can no longer be framed (-1).
int rpc::readUntil(const slot& s, const waitScope& w) {
  stopFn gaveUp = [&w] { return w.cancelled(w.arg); };
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (s.m) return 1;
    }
    msg m;
    int got = in_->next(m, w.cancelled ? &gaveUp : nullptr);
    if (got == stopped) return 0;
    if (got <= 0) return -1;
    deliver(std::move(m));
  }
}

void rpc::deliver(msg m) {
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
  std::lock_guard lk(mu);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  std::shared_ptr<slot> s = std::move(it->second);
  pending_.erase(it);
  s->m = std::move(m);
  s->cv.notify_one();
}

// Reads while nobody else does and no call came for a while: pushes come when nobody asks, and
// a call that somehow was not handed the channel still gets its reply.
void rpc::read() {
  constexpr auto quiet = std::chrono::milliseconds(5);
  std::unique_lock lk(mu);
  for (;;) {
    if (reading_ || std::chrono::steady_clock::now() - lastCall_ < quiet) {
      idle_.wait_for(lk, quiet);
      continue;
    }
    reading_ = true;
    lk.unlock();
    msg m;
    if (in_->next(m) <= 0) fatal("vorn-helper: Vorn closed the connection");
    deliver(std::move(m));
    lk.lock();
    reading_ = false;
    passReadingLocked();
  }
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
