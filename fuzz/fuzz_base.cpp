/*
 * Plays the host inside the fuzzing process: it answers requests from a small fixed tree over one
 * end of a socket pair, while hostLink holds the other end. startBase builds the tree and its
 * files on disk first, then starts a detached thread where serve passes each message to reply and
 * sends back a JSON line followed by any raw listing bytes. The tree does not change once that
 * thread runs, so lookups take no lock.
 */
#include "fuzz_base.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "nodes.h"
#include "overlay.h"

namespace vorn::fuzz {

namespace {

struct entry {
  // 0 is a file, 1 a directory and 2 a link.
  uint8_t kind = 0;
  uint32_t mode = 0644;
  std::string target;   // links
  bool sealed = false, fixed = false;
  // The key is what a "where" request looks up; backing is the path of the file's bytes on disk
  // and stays empty for directories and links.
  std::string key, backing;
};

std::string dir;                      // the host's files
std::map<std::string, entry> tree;    // base path -> entry; fixed after startBase
std::mutex writeMu;
int clones = 0;                       // under writeMu

json attrJson(const entry& e) {
  // Size 5 is the length of "base\n", which add writes into every file, so the two must change
  // together.
  json a = {{"kind", kindName(e.kind)}, {"mode", e.mode}, {"size", e.kind == 0 ? 5 : 0},
            {"mtime", 1700000000.5}, {"k", e.key}};
  if (e.sealed) a["sealed"] = true;
  if (e.fixed) a["fixed"] = true;
  if (!e.backing.empty()) a["backing"] = e.backing;
  return a;
}

std::string listing(const std::string& d) {
  std::string out;
  int i = 0;
  for (auto& [p, e] : tree) {
    // The root is skipped by name so that it cannot turn up as its own child.
    if (p == "/" || dirOf(p) != d) continue;
    listEntry le{nameOf(p), attrOf(attrJson(e))};
    // Every third child goes bare: "/a" lists b, f, f.~1~ and fx in map order, so f.~1~ (i = 2)
    // has no attributes.
    le.a.has = i++ % 3 != 2;   // some bare, so the helper fetches those itself
    out.reserve(out.size() + 64);
    appendListEntry(out, le);
  }
  return out;
}

json reply(const json& req, std::string& bin) {
  std::string op = str(req, "op"), p = str(req, "p");
  auto at = tree.find(p);
  if (op == "subscribe" || op == "answer") return json::object();
  if (op == "state") return {{"links", true}};
  if (op == "stat") return at == tree.end() ? json{{"err", "ENOENT"}} : attrJson(at->second);
  if (op == "stats") {
    json rs = json::array();
    for (const std::string& q : strs(req, "ps")) {
      auto it = tree.find(q);
      rs.push_back(it == tree.end() ? json{{"err", "ENOENT"}} : attrJson(it->second));
    }
    return {{"rs", rs}};
  }
  if (op == "list") {
    if (at == tree.end()) return {{"err", "ENOENT"}};
    if (at->second.kind != 1) return {{"err", "ENOTDIR"}};
    bin = listing(p);
    return json::object();
  }
  if (op == "lists") {
    for (const std::string& q : strs(req, "ps")) {
      auto it = tree.find(q);
      // A missing path or a non-directory gets a nonzero status and an empty listing of its own,
      // so one bad path does not fail the whole batch.
      bool ok = it != tree.end() && it->second.kind == 1;
      appendListingBlock(bin, q, ok ? 0 : 2, ok ? listing(q) : "");
    }
    return {{"multi", true}};
  }
  if (op == "open") {
    if (at == tree.end()) return {{"err", "ENOENT"}};
    if (at->second.kind != 0) return {{"err", "EISDIR"}};
    return {{"backing", at->second.backing}};
  }
  if (op == "readlink") {
    if (at == tree.end() || at->second.kind != 2) return {{"err", "EINVAL"}};
    return {{"target", at->second.target}};
  }
  if (op == "clone") {
    if (at == tree.end() || at->second.kind != 0) return {{"err", "ENOENT"}};
    // Names cycle through clone0 to clone63, so a long run keeps at most 64 copies; the 65th clone
    // truncates and reuses clone0.
    std::string copy = dir + "/scratch/clone" + std::to_string(clones++ % 64);
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {{"err", "EIO"}};
    (void)!::write(fd, "base\n", 5);
    ::close(fd);
    return {{"backing", copy}};
  }
  if (op == "where") {
    for (auto& [path, e] : tree)
      if (e.key == str(req, "k")) return {{"p", path}};
    return {{"p", ""}};
  }
  if (op == "sealedwithin") {
    json rs = json::array();
    // The root counts because it contains /s; the prefix test covers /s and /s/x, the sealed
    // entries startBase adds.
    for (const std::string& q : strs(req, "ps")) rs.push_back(q == "/" || q.starts_with("/s"));
    return {{"rs", rs}};
  }
  return {{"err", "ENOTSUP"}};
}

void serve(int fd) {
  readMessages(fd, [fd](msg m) {
    std::string bin;
    json r = reply(m.j, bin);
    r["id"] = m.j.contains("id") ? m.j["id"] : json(0);
    // Listing replies carry bin even at zero bytes, as for the empty directory /e, so the reader
    // still sees an attachment. It must be set before encoding, since the raw bytes follow the
    // line.
    if (!bin.empty() || str(m.j, "op") == "list" || str(m.j, "op") == "lists") r["bin"] = bin.size();
    std::string out = encode(r) + "\n" + bin;
    std::lock_guard lk(writeMu);
    // send may take only part of the reply, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the process.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
}

void add(const std::string& p, uint8_t kind, entry e = {}) {
  e.kind = kind;
  // The tree's size before insertion numbers the key and the backing file: the root is K0, /a is
  // K1, and /a/f is K2 with file b2. Adding the same path twice would break that uniqueness.
  e.key = "K" + std::to_string(tree.size());
  if (kind == 1) e.mode = 0755;
  if (kind == 0) {
    e.backing = dir + "/b" + std::to_string(tree.size());
    int fd = ::open(e.backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, "base\n", 5);
    ::close(fd);
  }
  tree[p] = e;
}

}  // namespace

void startBase() {
  // A non-empty dir marks the host as started, so later calls do nothing.
  if (!dir.empty()) return;
  char tmpl[] = "/tmp/vorn-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) broken("mkdtemp");
  dir = tmpl;
  scratch = dir + "/scratch";
  ::mkdir(scratch.c_str(), 0755);
  add("/", 1);
  add("/a", 1);
  add("/a/f", 0);
  add("/a/f.~1~", 0);
  add("/a/fx", 0, {.fixed = true});
  add("/a/b", 1);
  add("/a/b/g", 0);
  add("/c", 0);
  add("/l", 2, {.target = "a"});
  add("/s", 1, {.sealed = true});
  add("/s/x", 0, {.sealed = true});
  add("/e", 1);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) broken("socketpair");
  std::thread([fd = sv[1]] { serve(fd); }).detach();
  hostLink = new rpc(sv[0], push);   // never destroyed: its reader runs for the whole process
}

void resetBase() {
  reset();
  forgetListed();
}

void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  std::abort();
}

void checkWire(const json& r) {
  if (!r.is_object()) broken("not an object: " + r.dump());
  std::string line = encode(r);
  // A line feed ends a message on the channel, so one inside the encoded text would cut the
  // message in two.
  if (line.find('\n') != std::string::npos) broken("line feed in " + line);
  json back = decodeLine(line);
  if (back.is_discarded() || back != r) broken("no round trip: " + line);
}

}  // namespace vorn::fuzz
