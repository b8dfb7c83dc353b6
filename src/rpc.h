#pragma once
// The message channel to Vorn: one Unix stream socket carrying one JSON object per line,
// each optionally followed by a binary attachment ("bin": N bytes).
//
// What Vorn must serve (anything standing in its place, vorn-host included):
//   op            request fields                 reply relied on
//   "subscribe"   -                              any reply; pushes may follow
//   "state"       -                              "links" (bool)
//   "stat"        "p"                            an attribute object (see attrOf below)
//   "stats"       "ps"                           "rs": one attribute object per path, in order;
//                                                an element with "err" failed
//   "list"        "p"                            "bin" + one binary listing
//   "lists"       "ps"                           "multi": true, "bin" + a multi-listing
//   "open"        "p"                            "backing": a local path the helper can open
//   "readlink"    "p"                            "target"
//   "clone"       "p"                            "backing": a private writable copy in the scratch share
//   "where"       "k"                            "p": the entry's current base path, or ""
//   "sealedwithin" "ps"                          "rs": one bool per directory
//   "answer"      "qid", "r"                     any reply
//   "command"     "argv","cwd","stdin","xfer","staged"   "need","stdout","stderr","exit","files"
// Every reply repeats "id"; "err" with an error name means failure. Replies may come in any
// order. Keys ("k") are opaque and survive moves inside the base tree. Pushes carry "push":
//   "ask"   "qid", "q" and the question's fields; answered with op "answer"
//   "inval" "reset" (bool), "paths" and "entries" (lists of base paths)
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {

using json = nlohmann::json;

// One base entry's attributes as Vorn reports them.
struct attr {
  uint8_t kind = 0;       // 0 file, 1 dir, 2 link
  bool has = false;       // false for a bare listing entry
  uint32_t mode = 0;      // permission bits
  uint64_t size = 0;
  double mtime = 0;       // seconds since the epoch, with a fraction
  std::string backing;
  std::string key;
  bool sealed = false;
  bool pkg = false;
  bool fixed = false;
  // The base's own status where Vorn gives it, so that tools which compare what they saw on the
  // host (an index of stat data) find the same here; 0 and false where not given.
  uint64_t ino = 0;
  bool owned = false;   // uid and gid given
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtimeNs = 0;   // exact times, nanoseconds since the epoch
  int64_t ctimeNs = 0;
};

uint8_t kindOf(uint32_t mode);
uint32_t modeOf(uint8_t kind);
inline uint32_t kindMode(const attr& a) { return modeOf(a.kind); }
const char* kindName(uint8_t kind);
attr attrOf(const nlohmann::json& o);
// Sets mode, nlink, size, blocks, times and blksize; the base's own inode number (0 when not
// given) and owner where given; leaves the device alone.
void fill(const attr& a, struct stat& st);

// The binary listings.
struct listEntry {
  std::string name;
  attr a;
};
// A listing kept in the bytes Vorn sent and read in place, so that a huge directory costs
// little more than its bytes. Only complete records with plain names are kept (input cut short
// keeps the records before the cut); entries read by value.
class listing {
 public:
  listing() = default;
  explicit listing(std::string bytes);
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  bool whole() const { return whole_; }   // every record was read and kept
  std::string_view name(size_t i) const;
  uint8_t kind(size_t i) const;
  bool has(size_t i) const;   // attributes came with the name
  attr attrAt(size_t i) const;
  listEntry operator[](size_t i) const { return {std::string(name(i)), attrAt(i)}; }
  std::vector<listEntry> all() const;

  struct iterator {
    const listing* l;
    size_t i;
    listEntry operator*() const { return (*l)[i]; }
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator==(const iterator& o) const { return i == o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::string bytes_;
  std::vector<size_t> at_;   // where each kept record starts
  bool whole_ = true;
};

// Pure parsers of the binary formats.
std::vector<listEntry> listEntries(std::string_view bytes);
std::map<std::string, listing> manyListings(std::string_view bytes);
// Encoders of the same formats (the development host and tests use them).
void appendListEntry(std::string& out, const listEntry& e);
void appendListingBlock(std::string& out, std::string_view dir, uint8_t status, std::string_view listing);

// One message from Vorn. Decoded attachments travel beside the JSON, never inside it.
struct msg {
  json j = json::object();
  bool hasList = false;   // "bin" without "multi"
  bool hasLists = false;  // "bin" with "multi": true
  listing list;
  std::map<std::string, listing> lists;
};

// Field readers: the zero value when the key is absent or of another type; never throw.
std::string str(const json& m, std::string_view key);
double num(const json& m, std::string_view key);
bool boolean(const json& m, std::string_view key);
std::vector<std::string> strs(const json& m, std::string_view key);  // non-text elements read as ""
json list(const json& m, std::string_view key);                       // [] unless a list
json object(const json& m, std::string_view key);                     // {} unless an object

// The wire form of a message: compact, keys in byte order, HTML-safe escapes, invalid UTF-8
// replaced, shortest round-trip floats. No trailing line feed.
std::string encode(const json& j);
void encodeInto(std::string& out, const json& j);
void writeText(std::string& out, std::string_view s);   // one string in that form
bool isUtf8(std::string_view s);
// Deepest nesting a line may have. Deeper lines are refused before they are parsed, so no
// decoder, copy or encoder ever recurses as deep as a peer likes.
constexpr int maxNesting = 128;
// Whether JSON text nests no deeper than limit (strings skipped); cheap, and safe on any bytes.
bool shallow(std::string_view text, int limit = maxNesting);
// Parses one line leniently (invalid UTF-8 becomes U+FFFD, repeated keys: last wins).
// Gives a discarded value unless the line holds a JSON object nested within maxNesting.
json decodeLine(std::string_view line);

class rpc;
using pushFn = void (*)(const std::string& kind, msg m);
class msgReader;
struct waitScope;

class rpc {
 public:
  // Takes ownership of a connected stream socket and starts the reader thread. Pushes go to
  // onPush, each on a task of its own (runPush); without one they are dropped.
  explicit rpc(int fd, pushFn onPush = nullptr);
  rpc(const rpc&) = delete;
  rpc& operator=(const rpc&) = delete;
  ~rpc();
  // Sends op with the fields of m and waits for the reply with its id; 0 or the reply's errno.
  // The reply is given in both cases.
  int call(std::string_view op, json m, msg& reply);
  int call(std::string_view op, json m) { msg r; return call(op, std::move(m), r); }

 private:
  struct slot;
  void read();
  int readUntil(const slot& s, const waitScope& w);
  void deliver(msg m);
  void passReadingLocked();
  std::mutex mu;
  int fd_;
  pushFn onPush_;
  std::string w_;   // pending output, flushed at the end of each send (under mu)
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<slot>> pending_;
  // The channel is read by one thread at a time: a caller waiting for its reply while calls
  // come, the reader thread once none has come for a while.
  std::unique_ptr<msgReader> in_;
  bool reading_ = false;                              // under mu
  std::condition_variable idle_;                      // the reader thread's waits
  std::chrono::steady_clock::time_point lastCall_;    // under mu
};

// The reader of the channel: decodes messages (attachments included) off fd and hands each to
// take, until the stream ends (true) or can no longer be framed (false).
bool readMessages(int fd, const std::function<void(msg)>& take);

// Connects with up to 100 attempts 50 ms apart; 0 and out set, or the last errno.
[[nodiscard]] int dial(const std::string& path, std::unique_ptr<rpc>& out, pushFn onPush = nullptr);
// Plain connect, no retries; the descriptor or -errno.
int connectUnix(const std::string& path);
// connectUnix with up to 100 attempts 50 ms apart; the descriptor or the last -errno.
int dialSocket(const std::string& path);

// Whether the calling thread holds the overlay's tree lock; the lock itself keeps it. No request
// to Vorn is ever awaited while it does: builds with VORN_CHECK_LOCKS (debug and sanitizer
// builds) end the process on the spot when one is sent.
inline thread_local bool holdsTree = false;

// What a task that waits for Vorn owes others. The overlay lets go of its lock for the wait
// (waitGuard), and the kernel request behind the task may give up (gaveUp): the wait then ends
// at once with EINTR and a late reply is dropped. Set per thread, for one piece of work.
struct waitGuard {
  virtual ~waitGuard() = default;
  // The answer this piece of work already had for the same request, when it is being redone,
  // with the listing sequence read when that request went out.
  virtual bool replay(const std::string& key, msg& reply, int& err, uint64_t& seq) = 0;
  // Lets go for a request or a wait; false when it cannot (and still holds the lock).
  virtual bool release() = 0;
  // Retakes what release let go; may throw to have the work redone from the start.
  virtual void reacquire() = 0;
  virtual void remember(const std::string& key, const msg& reply, int err, uint64_t seq) = 0;
  // The caller gave up; throws to end the work (with or without the lock let go).
  [[noreturn]] virtual void gaveUp() = 0;
};
struct waitScope {
  waitGuard* guard = nullptr;
  bool (*cancelled)(void*) = nullptr;
  void* arg = nullptr;
  // Told before the thread waits for Vorn or another task: a request thread has another take
  // the kernel's requests meanwhile.
  void (*blocks)() = nullptr;
};
waitScope& thisWait();   // the calling thread's
// Runs fn with the guard's lock let go and the guard set aside, so that fn may wait for another
// task or ask Vorn itself (its answers are then not replayed); then retakes the lock, which may
// throw to have the work redone. False, with fn not run, when the guard cannot let go.
bool waitOutside(const std::function<void()>& fn);

extern std::atomic<rpc*> hostLink;   // mount mode's channel; pushes may read it while it is set
// call on hostLink; EIO while there is none.
int call(std::string_view op, json m, msg& reply);
int call(std::string_view op, json m);
// The same; seq gets now() (the view's listing sequence) read as the request went out, so that
// what the answer says loses to any invalidation that came later. A replayed answer keeps its
// own request's; one that stale refuses (an invalidation overtook it) is asked again.
int call(std::string_view op, json m, msg& reply, uint64_t& seq, uint64_t (*now)(),
         const std::function<bool(uint64_t)>& stale);

// Runs fn(kind, m) as a task of its own; past maxPushTasks running at once, pushes wait in
// arrival order for a running task to take them. Never blocks, so the reader goes on taking
// replies: a burst of thousands costs queued messages, not thousands of threads.
constexpr int maxPushTasks = 16;
void runPush(pushFn fn, std::string kind, msg m);

}  // namespace vorn
