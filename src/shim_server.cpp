// The mount helper's side of the shims: each request is done with the overlay's own operations,
// so a whole tree goes in one change and a move is one rename of its node. Where the overlay
// can't do the job as the system tool would, the reply is "fallback" before anything changes.
// The socket is open to every local user: a request is hostile input, checked before use.
#include "shim.h"

#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base.h"
#include "nodes.h"
#include "overlay.h"
#include "rpc.h"
#include "stats.h"

namespace vorn {

namespace {

// Longer requests are dropped unanswered, and the shim runs the system tool: that is always
// right, only slower. The default argument space of a command fits with room to spare.
constexpr size_t maxLine = 4 << 20;
constexpr int maxDepth = 8;     // requests nest two deep; deeper ones are dropped unparsed
constexpr int maxConns = 16;    // served at once; more are closed, and their shims fall back
constexpr timeval ioLimit{10, 0};   // a shim writes its request at once and reads its reply
std::atomic<int> conns{0};

std::string code(int err) { return err ? errName(err) : ""; }

uint32_t typeAt(const std::string& path, int& err) {
  struct stat st{};
  uint32_t type = 0;
  err = attr(path, st, type);
  return (type ? type : st.st_mode) & S_IFMT;
}

// An overlay path as the overlay's operations expect it: absolute, no ".", ".." or overlong
// names, no NUL; repeated and trailing "/" dropped.
bool cleanPath(std::string_view p, std::string& out) {
  out.clear();
  if (p.empty() || p[0] != '/' || p.size() >= PATH_MAX || p.find('\0') != std::string_view::npos) return false;
  for (const std::string& c : parts(p)) {
    if (c == "." || c == ".." || c.size() > NAME_MAX) return false;
    out += '/';
    out += c;
  }
  if (out.empty()) out = "/";
  return true;
}

bool cleanPaths(const std::vector<std::string>& in, std::vector<std::string>& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); i++)
    if (!cleanPath(in[i], out[i])) return false;
  return true;
}

// Whether anything protected lies inside the directories among paths: a node sealed by itself,
// or what Vorn reports below the base directories that show there. True also when Vorn can't say.
bool protectedWithin(const std::vector<std::string>& paths) {
  std::vector<std::string> bases;
  for (const std::string& p : paths)
    if (isDir(p) && basesWithin(p, bases)) return true;
  std::sort(bases.begin(), bases.end());   // a directory before everything below it
  std::set<std::string> asked;
  json ps = json::array();
  for (const std::string& b : bases) {
    bool covered = false;
    for (std::string d = b;; d = dirOf(d)) {
      if (asked.contains(d)) covered = true;
      if (covered || d == "/" || d == ".") break;
    }
    if (covered) continue;
    asked.insert(b);
    ps.push_back(b);
  }
  if (ps.empty()) return false;
  msg r;
  if (call("sealedwithin", {{"ps", ps}}, r) != 0) return true;
  auto rs = r.j.find("rs");
  if (rs == r.j.end() || !rs->is_array() || rs->size() != ps.size()) return true;
  for (const json& e : *rs)
    if (e.is_boolean() && e.get<bool>()) return true;
  return false;
}

// Raises next[target] past every numbered backup "target.~N~" listed in dir.
void scanBackups(const std::string& dir, std::map<std::string, uint64_t>& next) {
  dirEntries ents;
  if (list(dir, ents) != 0) return;
  for (const dirEntry& e : ents) {
    std::string_view n = e.name;
    if (n.size() < 4 || n.back() != '~') continue;
    size_t k = n.rfind(".~");
    if (k == std::string_view::npos || k == 0 || k + 2 >= n.size() - 1) continue;
    std::string_view digits = n.substr(k + 2, n.size() - 1 - (k + 2));
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() || v == 0 || v == UINT64_MAX) continue;
    uint64_t& at = next[joinPath(dir, n.substr(0, k))];
    at = std::max(at, v + 1);
  }
}

// Reads up to the first newline; false on a failed read, an early end or an oversized line.
bool readRequest(int fd, std::string& line) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t from = line.size();
    line.append(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n', from); nl != std::string::npos) {
      line.resize(nl);
      return line.size() <= maxLine;
    }
    if (line.size() > maxLine) return false;
  }
}

void serveConnection(ufd c) {
  (void)::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &ioLimit, sizeof ioLimit);
  (void)::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &ioLimit, sizeof ioLimit);
  std::string line;
  if (!readRequest(c.get(), line) || !shallow(line, maxDepth)) return;
  json req = decodeLine(line);
  if (req.is_discarded()) return;
  std::string out = encode(answerShim(req)) + "\n";
  for (std::string_view rest = out; !rest.empty();) {
    ssize_t n = ::send(c.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void serveShims(const std::string& path) {
  (void)::unlink(path.c_str());
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ufd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.get() < 0) return;
  if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 64) != 0) return;
  (void)::chmod(path.c_str(), 0666);
  for (;;) {
    int fd = ::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory for now (a flood of connections, perhaps): wait, rather
      // than stop serving for good.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(100000);
        continue;
      }
      return;
    }
    if (conns.fetch_add(1) >= maxConns) {
      conns--;
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd] {
        try {
          serveConnection(ufd(fd));
        } catch (const std::exception&) {
          // Out of memory on some request: that connection closes, the server goes on.
        }
        conns--;
      }).detach();
    } catch (const std::system_error&) {
      conns--;
      ::close(fd);
    }
  }
}

bool linkOnTheWay(const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    for (std::string d = dirOf(p); d != "/" && d != "." && !d.empty() && seen.insert(d).second; d = dirOf(d)) {
      int err = 0;
      if (typeAt(d, err) == S_IFLNK && !err) return true;
    }
  }
  return false;
}

bool isDir(const std::string& path) {
  int err = 0;
  return typeAt(path, err) == S_IFDIR && !err;
}

int removeShim(const std::string& path, bool recursive, touchSet& ts) {
  int err = 0;
  uint32_t type = typeAt(path, err);
  if (err) return err;
  if (type != S_IFDIR) err = remove(path, false);
  else if (recursive) err = removeTree(path);
  else err = EISDIR;
  if (!err) ts.add({dirOf(path)}, {path});
  return err;
}

std::vector<std::string> moveShim(const std::vector<std::string>& srcs, const std::string& dir,
                                  const std::string& dest, bool backup, touchSet& ts) {
  std::vector<std::string> out;
  out.reserve(srcs.size());
  std::map<std::string, uint64_t> next;   // target -> number of its next backup
  std::set<std::string> scanned;          // directories scanned for backups already
  for (const std::string& src : srcs) {
    std::string to = dir.empty() ? dest : joinPath(dir, src.substr(src.rfind('/') + 1));
    int err = 0;
    uint32_t from = typeAt(src, err);
    if (err) {
      out.push_back(errName(err));
      continue;
    }
    uint32_t onto = typeAt(to, err);
    if (!err) {
      if (src == to) {
        out.push_back("SAME");
        continue;
      }
      if (from == S_IFDIR && onto != S_IFDIR) {
        out.push_back("ENOTDIR");
        continue;
      }
      if (from != S_IFDIR && onto == S_IFDIR) {
        out.push_back("EISDIR");
        continue;
      }
      if (backup) {
        std::string where = dirOf(to);
        if (scanned.insert(where).second) scanBackups(where, next);
        uint64_t& n = next[to];
        if (n == 0) n = 1;
        std::string name = to + ".~" + std::to_string(n) + "~";
        err = nameOf(name).size() > NAME_MAX ? ENAMETOOLONG : rename(to, name, RENAME_NOREPLACE);
        if (err) {
          out.push_back(std::string("TO:") + errName(err));
          continue;
        }
        n++;
        ts.add({where}, {to, name});
      }
    }
    err = rename(src, to, 0);
    if (err == EINVAL) {
      out.push_back("EINVAL");
    } else if (err) {
      out.push_back(std::string("TO:") + errName(err));
    } else {
      ts.add({dirOf(src), dirOf(to)}, {src, to});
      out.push_back("");
    }
  }
  return out;
}

json answerShim(const json& req) {
  const json fallback = {{"fallback", true}};
  std::string op = str(req, "op");
  touchSet ts;
  json rs = json::array();
  if (op == "rm") {
    std::vector<std::string> ps;
    if (!cleanPaths(strs(req, "ps"), ps)) return fallback;
    bool recursive = boolean(req, "r");
    if (linkOnTheWay(ps) || (recursive && protectedWithin(ps))) return fallback;
    for (const std::string& p : ps) rs.push_back(code(removeShim(p, recursive, ts)));
    ts.flush();
    count("shim.rm", static_cast<int64_t>(ps.size()));
  } else if (op == "mv") {
    std::vector<std::string> srcs;
    std::string dir, dest;
    if (!cleanPaths(strs(req, "srcs"), srcs)) return fallback;
    std::string d = str(req, "dir");
    if (!d.empty() ? !cleanPath(d, dir) : !cleanPath(str(req, "dest"), dest)) return fallback;
    std::vector<std::string> way = srcs;
    way.push_back(dir.empty() ? dest : dir);
    if (linkOnTheWay(way)) return fallback;
    for (std::string& c : moveShim(srcs, dir, dest, boolean(req, "backup"), ts)) rs.push_back(std::move(c));
    ts.flush();
    count("shim.mv", static_cast<int64_t>(srcs.size()));
  } else {
    return fallback;
  }
  return {{"rs", std::move(rs)}};
}

}  // namespace vorn
