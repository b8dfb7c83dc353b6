// The journal's frames and records: a change written as one frame of records of the state it
// left, the whole tree written the same way, and frames read back into the overlay tree. All of
// it runs with overlay.mu held.
#include "overlay.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "overlay_in.h"
#include "overlay_journal_in.h"
#include "rpc.h"

namespace vorn {

namespace {

constexpr uint32_t maxFrame = 1u << 30;

uint32_t crc32c(std::string_view b) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : b) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A frame is built in place: room for its length and checksum, then the array of records.
std::string openFrame() {
  std::string f;
  f.reserve(512);
  f.assign(8, '\0');
  f += '[';
  return f;
}

// Starts the next record of a frame.
void nextRecord(std::string& f) {
  if (f.back() != '[') f += ',';
}

void closeFrame(std::string& f) {
  f += ']';
  std::string head;
  std::string_view body(f.data() + 8, f.size() - 8);
  put32(head, static_cast<uint32_t>(body.size()));
  put32(head, crc32c(body));
  f.replace(0, 8, head);
}

// Text goes out byte for byte: a JSON string when it is UTF-8, otherwise {"hex": ...}, since
// names and extended attribute values may hold any bytes and the wire form replaces bad ones.
void putText(std::string& out, std::string_view s) {
  if (isUtf8(s)) return writeText(out, s);
  static const char digits[] = "0123456789abcdef";
  out += "{\"hex\":\"";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  out += "\"}";
}

std::string getText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string h = str(v, "hex"), out;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    int a = digit(h[i]), b = digit(h[i + 1]);
    if (a < 0 || b < 0) return {};
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

std::string textAt(const json& j, const char* key) {
  return j.is_object() && j.contains(key) ? getText(j[key]) : std::string();
}

std::vector<std::string> textsAt(const json& j, const char* key) {
  std::vector<std::string> out;
  if (j.is_object() && j.contains(key) && j[key].is_array())
    for (const json& v : j[key]) out.push_back(getText(v));
  return out;
}

// A map written as [[name, value], ...]; an object of strings is read too.
std::map<std::string, std::string> pairsAt(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  if (!j.is_object() || !j.contains(key)) return out;
  const json& v = j[key];
  if (v.is_object()) {
    for (auto& [name, s] : v.items())
      if (s.is_string()) out[name] = s.get<std::string>();
  } else if (v.is_array()) {
    for (const json& p : v)
      if (p.is_array() && p.size() == 2) out[getText(p[0])] = getText(p[1]);
  }
  return out;
}

void putKey(std::string& out, const char* k) {
  out += ",\"";
  out += k;
  out += "\":";
}

void putPairs(std::string& out, const char* k, const std::map<std::string, std::string>& m) {
  putKey(out, k);
  out += '[';
  for (auto& [a, b] : m) {
    if (out.back() != '[') out += ',';
    out += '[';
    putText(out, a);
    out += ',';
    putText(out, b);
    out += ']';
  }
  out += ']';
}

// A node's own fields; its hidden names only when whole (they are recorded one by one as they
// grow, never all again with every change below).
void putFields(std::string& out, const onode& n, std::string_view path, bool whole) {
  out += "{\"n\":";
  putText(out, path);
  out += ",\"k\":";
  out += static_cast<char>('0' + n.kind);
  auto text = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    putKey(out, k);
    putText(out, v);
  };
  auto number = [&](const char* k, double v) {
    putKey(out, k);
    encodeInto(out, json(v));
  };
  text("b", n.base);
  text("y", n.key);
  text("fk", n.fromKey);
  text("fn", n.fromName);
  text("t", n.tmp);
  text("bk", n.backing);
  text("tg", n.target);
  if (n.sealed) out += ",\"s\":true";
  if (n.fixed) out += ",\"f\":true";
  if (n.mode != 0) {
    putKey(out, "md");
    out += std::to_string(n.mode);
  }
  if (n.modeSet) out += ",\"ms\":true";
  if (n.mtimeSet) number("mt", n.mtime);
  if (n.made != 0) number("mk", n.made);
  if (n.touched != 0) number("tc", n.touched);
  if (!n.xset.empty()) putPairs(out, "x", n.xset);
  if (whole && !n.gone.empty()) {
    putKey(out, "g");
    out += '[';
    for (const std::string& g : n.gone) {
      if (out.back() != '[') out += ',';
      putText(out, g);
    }
    out += ']';
    putPairs(out, "gk", n.goneKey);
  }
  out += '}';
}

void setFields(onode& n, const json& j) {
  double k = num(j, "k");
  n.kind = k == 1 || k == 2 ? static_cast<uint8_t>(k) : 0;
  n.base = textAt(j, "b");
  n.key = textAt(j, "y");
  n.fromKey = textAt(j, "fk");
  n.fromName = textAt(j, "fn");
  n.tmp = textAt(j, "t");
  n.backing = textAt(j, "bk");
  n.target = textAt(j, "tg");
  n.sealed = boolean(j, "s");
  n.fixed = boolean(j, "f");
  n.modeSet = boolean(j, "ms");
  double md = num(j, "md");
  n.mode = md > 0 && md <= 07777 ? static_cast<uint32_t>(md) : 0;
  n.mtimeSet = j.contains("mt");
  n.mtime = num(j, "mt");
  n.made = num(j, "mk");
  n.touched = num(j, "tc");
  n.xset = pairsAt(j, "x");
  if (j.contains("g")) {
    n.gone.clear();
    n.goneKey.clear();
    for (std::string& g : textsAt(j, "g"))
      if (!g.empty()) n.gone.insert(std::move(g));
    for (auto& [name, key] : pairsAt(j, "gk"))
      if (n.gone.contains(name)) n.goneKey[name] = key;
  }
}

// The node at path, or null; with make, a missing last component is made under an existing
// directory.
onode* nodeAt(const std::string& path, bool make) {
  onode* cur = &overlay.tree;
  auto ps = parts(path);
  for (size_t i = 0; i < ps.size(); i++) {
    auto it = cur->kids.find(ps[i]);
    if (it != cur->kids.end()) {
      cur = it->second.get();
      continue;
    }
    if (!make || i + 1 != ps.size() || cur->kind != 1) return nullptr;
    auto n = std::make_unique<onode>();
    n->name = ps[i];
    n->parent = cur;
    onode* made = n.get();
    cur->kids[ps[i]] = std::move(n);
    cur->sorted.clear();
    return made;
  }
  return cur;
}

std::unique_ptr<onode> takeOut(const std::string& path) {
  onode* n = nodeAt(path, false);
  if (!n || !n->parent) return nullptr;
  onode* dir = n->parent;
  auto it = dir->kids.find(n->name);
  std::unique_ptr<onode> out = std::move(it->second);
  dir->kids.erase(it);
  dir->sorted.clear();
  out->parent = nullptr;
  return out;
}

// Applies one record; false when it makes no sense in the tree restored so far.
bool apply(const json& r) {
  if (!r.is_object()) return false;
  if (r.contains("n")) {
    onode* n = nodeAt(textAt(r, "n"), true);
    if (!n) return false;
    setFields(*n, r);
    return true;
  }
  if (r.contains("h")) {
    std::vector<std::string> h = textsAt(r, "h");
    onode* d = h.size() == 3 ? nodeAt(h[0], false) : nullptr;
    if (!d || h[1].empty()) return false;
    hide(*d, h[1], h[2]);
    return true;
  }
  if (r.contains("d")) {
    takeOut(textAt(r, "d"));
    return true;
  }
  if (r.contains("m")) {
    std::vector<std::string> m = textsAt(r, "m");
    if (m.size() != 2) return false;
    std::string name = lastPart(m[1]);
    onode* d = nodeAt(dirPart(m[1]), false);
    if (!d || name.empty() || d->kind != 1) return false;
    std::unique_ptr<onode> n = takeOut(m[0]);
    if (!n) return false;
    n->name = name;
    n->parent = d;
    d->kids[name] = std::move(n);
    d->sorted.clear();
    return true;
  }
  if (r.contains("reset")) {
    overlay.tree = newRoot();
    return true;
  }
  return false;
}

void snapshotInto(const onode& n, const std::string& path, std::string& f) {
  nextRecord(f);
  putFields(f, n, path, true);
  for (auto& [name, kid] : n.kids) snapshotInto(*kid, joinPath(path, name), f);
}

// Paths already recorded in a frame: views of the changes' own paths, which outlive it. A
// frame names a few paths; one that names many looks them up in a set.
class recorded {
 public:
  bool add(std::string_view p) {
    if (!set_.empty()) return set_.insert(p).second;
    if (std::find(few_.begin(), few_.end(), p) != few_.end()) return false;
    few_.push_back(p);
    if (few_.size() > 32) set_.insert(few_.begin(), few_.end());
    return true;
  }
 private:
  std::vector<std::string_view> few_;
  std::unordered_set<std::string_view> set_;
};

// Every node on the way to path, and a base name hidden there. A node already recorded in the
// frame is left out: drops and moves change no node's fields.
void pathRecords(std::string_view path, std::string& f, recorded& done) {
  const onode* cur = &overlay.tree;
  if (done.add("/")) {
    nextRecord(f);
    putFields(f, *cur, "/", false);
  }
  for (size_t at = 0; at < path.size();) {
    size_t start = path.find_first_not_of('/', at);
    if (start == std::string_view::npos) break;
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view name = path.substr(start, end - start);
    auto it = cur->kids.find(name);
    const onode* dir = cur;
    if (it != cur->kids.end()) {
      cur = it->second.get();
      std::string_view p = path.substr(0, end);
      if (done.add(p)) {
        nextRecord(f);
        putFields(f, *cur, p, false);
      }
    }
    if (end == path.size() && !dir->gone.empty()) {
      std::string n(name);
      if (dir->gone.contains(n)) {
        auto k = dir->goneKey.find(n);
        nextRecord(f);
        f += "{\"h\":[";
        putText(f, start > 1 ? path.substr(0, start - 1) : std::string_view("/"));
        f += ',';
        putText(f, name);
        f += ',';
        putText(f, k == dir->goneKey.end() ? std::string_view() : std::string_view(k->second));
        f += "]}";
      }
    }
    if (cur == dir) return;   // not in the overlay: nothing further down is
    at = end;
  }
}

// n and every node below it at path, fields only: what a re-homing changed.
void treeRecords(const onode& n, const std::string& path, std::string& f) {
  nextRecord(f);
  putFields(f, n, path, false);
  for (auto& [name, kid] : n.kids) treeRecords(*kid, joinPath(path, name), f);
}

bool inTree(const onode& n) {
  const onode* top = &n;
  while (top->parent) top = top->parent;
  return top == &overlay.tree;
}

// Whether an intact frame starts anywhere from `from` on. Only bodies that look like a frame's
// are checked, and only so many bytes in all: past that, one is taken to exist, as doubt keeps
// the file.
bool frameAfter(std::string_view data, size_t from) {
  uint64_t budget = 8 * static_cast<uint64_t>(data.size()) + (1 << 20);
  for (size_t p = from; p + 10 <= data.size(); p++) {
    uint32_t len = get32(data.data() + p);
    if (len < 2 || len > data.size() - p - 8) continue;
    const char* body = data.data() + p + 8;
    if (body[0] != '[' || body[len - 1] != ']') continue;
    if (len > budget) return true;
    budget -= len;
    if (crc32c({body, len}) == get32(data.data() + p + 4)) return true;
  }
  return false;
}

// Whether the bytes from at on are what a write cut short leaves: too few for a frame's head,
// nothing but zeros (room the file system had not filled yet), or a head whose length runs past
// the end with no intact frame anywhere after it. A length that runs past the end with an intact
// frame behind it is a length damaged in the middle, and a frame that fits and fails its check
// is damage wherever it is.
bool cutShort(std::string_view data, size_t at) {
  std::string_view rest = data.substr(at);
  if (rest.size() < 8 || rest.find_first_not_of('\0') == std::string_view::npos) return true;
  uint32_t len = get32(rest.data());
  if (len > maxFrame || len <= rest.size() - 8) return false;
  return !frameAfter(data, at + 1);
}

}  // namespace

restored restore(std::string_view data) {
  restored r;
  while (r.at < data.size()) {
    std::string_view rest = data.substr(r.at);
    if (rest.size() >= 8) {
      uint32_t len = get32(rest.data());
      json recs;
      if (len <= rest.size() - 8 && crc32c(rest.substr(8, len)) == get32(rest.data() + 4) &&
          shallow(rest.substr(8, len)))
        recs = json::parse(rest.substr(8, len), nullptr, false);
      if (recs.is_array()) {
        for (const json& rec : recs) r.misfits += !apply(rec);
        r.at += 8 + len;
        r.frames++;
        continue;
      }
    }
    r.damaged = !cutShort(data, r.at);
    break;
  }
  return r;
}

logRec logPath(std::string_view path) { return {'p', std::string(path), {}, nullptr}; }
logRec logNode(std::string_view path, const onode& n) { return {'n', std::string(path), {}, &n}; }
logRec logDrop(std::string_view path) { return {'d', std::string(path), {}, nullptr}; }
logRec logMove(std::string_view from, std::string_view to) {
  return {'m', std::string(from), std::string(to), nullptr};
}
logRec logReset() { return {'r', {}, {}, nullptr}; }
logRec logTree(const onode& n) { return {'t', {}, {}, &n}; }

std::string pathOf(const onode& n) {
  std::vector<const std::string*> names;
  for (const onode* p = &n; p->parent; p = p->parent) names.push_back(&p->name);
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + **it;
  return out.empty() ? "/" : out;
}

std::string changeFrame(const std::vector<logRec>& recs) {
  std::string f = openFrame();
  recorded done;
  for (const logRec& r : recs) {
    switch (r.op) {
      case 'p':
        pathRecords(r.a, f, done);
        break;
      case 'n':
        done.add(r.a);
        nextRecord(f);
        putFields(f, *r.n, r.a, false);
        break;
      case 'd':
        nextRecord(f);
        f += "{\"d\":";
        putText(f, r.a);
        f += '}';
        break;
      case 'm':
        nextRecord(f);
        f += "{\"m\":[";
        putText(f, r.a);
        f += ',';
        putText(f, r.b);
        f += "]}";
        break;
      case 'r':
        nextRecord(f);
        f += "{\"reset\":true}";
        break;
      case 't':
        if (inTree(*r.n)) treeRecords(*r.n, pathOf(*r.n), f);
        break;
    }
  }
  closeFrame(f);
  return f;
}

std::string treeFrame() {
  std::string out = openFrame();
  out += "{\"reset\":true}";
  snapshotInto(overlay.tree, "/", out);
  closeFrame(out);
  return out;
}

}  // namespace vorn
