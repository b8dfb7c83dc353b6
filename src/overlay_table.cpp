// What the guest changed, read back by Vorn: the change table by path, and the edit list it
// replays against its own tree (base entries by key, new directories by temporary name).
#include "overlay.h"

#include <fcntl.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "overlay_in.h"
#include "rpc.h"

namespace vorn {

namespace {

using pathSet = std::unordered_set<std::string>;
using keyTable = std::unordered_map<std::string, std::string>;   // base path -> key, "" unknown

json orNull(json a) { return a.empty() ? json(nullptr) : std::move(a); }

// Contents are named relative to the scratch share, which Vorn sees under its own path.
std::string copyOf(const std::string& backing) {
  std::string prefix = scratch + "/";
  return backing.starts_with(prefix) ? backing.substr(prefix.size()) : backing;
}

void presentBases(const onode& n, pathSet& out) {
  if (!n.base.empty()) out.insert(n.base);
  for (auto& [name, kid] : n.kids) presentBases(*kid, out);
}

// Base entries that went, stand nowhere else, and whose key neither the overlay nor keys holds.
void unknownKeys(const onode& n, const pathSet& present, const keyTable& keys, std::vector<std::string>& out) {
  if (!n.base.empty()) {
    for (const std::string& x : n.gone) {
      std::string b = joinPath(n.base, x);
      if (!present.contains(b) && !n.goneKey.contains(x) && !keys.contains(b)) out.push_back(std::move(b));
    }
  }
  for (auto& [name, kid] : n.kids) unknownKeys(*kid, present, keys, out);
}

void tableVisit(const onode& n, const std::string& path, pathSet& present, std::vector<std::string>& candidates,
                json& moved, json& made, json& edited) {
  if (!n.base.empty()) {
    present.insert(n.base);
    for (const std::string& x : n.gone) candidates.push_back(joinPath(n.base, x));
  }
  for (auto& [x, kid] : n.kids) {
    const onode& c = *kid;
    std::string q = joinPath(path, x);
    if (c.base.empty()) {
      made.push_back(json::array({q, kindName(c.kind), c.backing}));
    } else if (c.base != q) {
      moved.push_back(json::array({c.base, q}));
    }
    if (!c.base.empty() && !c.backing.empty()) edited.push_back(json::array({q, c.backing}));
    tableVisit(c, q, present, candidates, moved, made, edited);
  }
}

struct goneRecord {
  std::string key, from;
};

// One "edits" answer, built under overlay.mu with every key it needs already known.
class editList {
 public:
  editList(onode& root, const pathSet& present, const keyTable& keys)
      : root_(root), present_(present), keys_(keys) {}

  json build() {
    highestTmp(root_);
    collectGone(root_);
    visit(root_);
    attrRecords(root_, "k", root_.key);
    for (const std::string& g : order_) {
      auto it = gone_.find(g);
      if (it == gone_.end()) continue;
      edits_.push_back({{"e", "remove"}, {"k", it->second.key}, {"from", it->second.from}});
      gone_.erase(it);
    }
    journal(named_);   // the names are for good
    return {{"edits", orNull(std::move(edits_))}, {"moves", orNull(std::move(moves_))}};
  }

 private:
  // A directory's name in edit records; a new one is named for good the first time it is needed,
  // which the walk's order makes the order of the "frame" records. New names go above every name
  // still held, so with none held they start at t1.
  std::string ref(onode& n) {
    if (!n.base.empty()) return "k:" + n.key;
    if (n.tmp.empty()) {
      n.tmp = "t" + std::to_string(++lastTmp_);
      if (journaling()) named_.push_back(logNode(pathOf(n), n));
    }
    return "t:" + n.tmp;
  }

  void highestTmp(const onode& n) {
    if (n.tmp.size() > 1 && n.tmp.size() < 20 && n.tmp[0] == 't' &&
        std::all_of(n.tmp.begin() + 1, n.tmp.end(), [](char c) { return c >= '0' && c <= '9'; }))
      lastTmp_ = std::max(lastTmp_, std::stoull(n.tmp.substr(1)));
    for (auto& [name, kid] : n.kids) highestTmp(*kid);
  }

  void collectGone(onode& n) {
    if (!n.base.empty()) {
      for (const std::string& x : n.gone) {   // a set: sorted
        std::string b = joinPath(n.base, x);
        if (present_.contains(b)) continue;   // moved elsewhere, not gone
        std::string key;
        if (auto it = n.goneKey.find(x); it != n.goneKey.end()) {
          key = it->second;
        } else if (auto k = keys_.find(b); k != keys_.end()) {
          key = k->second;
        }
        if (key.empty()) continue;
        std::string g = ref(n) + "/" + x;
        if (gone_.emplace(g, goneRecord{std::move(key), ref(n)}).second) order_.push_back(std::move(g));
      }
    }
    for (auto& [name, kid] : n.kids) collectGone(*kid);
  }

  void visit(onode& n) {
    std::string in = ref(n);
    for (auto& [x, kid] : n.kids) {   // a map: sorted
      onode& c = *kid;
      if (c.base.empty()) {
        if (c.kind == 1) {
          std::string t = ref(c).substr(2);
          edits_.push_back({{"e", "frame"}, {"t", t}, {"in", in}, {"name", x}});
          attrRecords(c, "t", t);
        } else if (c.kind == 2) {
          edits_.push_back({{"e", "link"}, {"in", in}, {"name", x}, {"target", c.target}});
        } else if (auto g = gone_.find(in + "/" + x); g != gone_.end()) {
          // A new file in the place of one that went: new contents for the old entry.
          edits_.push_back({{"e", "edit"}, {"k", g->second.key}, {"from", g->second.from}, {"copy", copyOf(c.backing)}});
          gone_.erase(g);
        } else {
          json rec = {{"e", "create"}, {"in", in}, {"name", x}, {"copy", copyOf(c.backing)}};
          if (c.modeSet) rec["mode"] = c.mode;
          edits_.push_back(std::move(rec));
        }
      } else {
        if (n.key != c.fromKey || x != c.fromName)
          moves_.push_back(json::array({c.key, "k:" + c.fromKey, in, x, x != c.fromName}));
        if (c.kind == 0 && !c.backing.empty())
          edits_.push_back({{"e", "edit"}, {"k", c.key}, {"from", "k:" + c.fromKey}, {"copy", copyOf(c.backing)}});
        attrRecords(c, "k", c.key);
      }
      if (c.kind == 1) visit(c);
    }
  }

  void attrRecords(const onode& c, const char* member, const std::string& id) {
    if (c.modeSet || c.mtimeSet) {
      json rec = {{"e", "attrs"}, {member, id}};
      if (c.modeSet) rec["mode"] = c.mode;
      if (c.mtimeSet) rec["mtime"] = c.mtime;
      edits_.push_back(std::move(rec));
    }
    if (!c.xset.empty()) edits_.push_back({{"e", "xattrs"}, {member, id}, {"set", c.xset}});
  }

  onode& root_;
  const pathSet& present_;
  const keyTable& keys_;
  json edits_ = json::array();
  json moves_ = json::array();
  std::unordered_map<std::string, goneRecord> gone_;   // by reference of the directory + "/" + name
  std::vector<std::string> order_;                     // of the gone records, for the removals
  unsigned long long lastTmp_ = 0;                     // highest temporary number in use
  std::vector<logRec> named_;                          // nodes named by this answer, for the journal
};

}  // namespace

json table() {
  pathSet present;
  std::vector<std::string> candidates;
  json moved = json::array(), made = json::array(), edited = json::array(), removed = json::array();
  std::lock_guard lk(overlay.mu);
  tableVisit(overlay.tree, "/", present, candidates, moved, made, edited);
  for (std::string& c : candidates)
    if (!present.contains(c)) removed.push_back(std::move(c));
  return {{"moved", orNull(std::move(moved))},
          {"removed", orNull(std::move(removed))},
          {"made", orNull(std::move(made))},
          {"edited", orNull(std::move(edited))}};
}

json edits() {
  // Keys the overlay lacks are learned from Vorn between holds of the lock, never under it. A
  // tree that keeps changing meanwhile gets a few rounds; what is still unknown then is left
  // out, like a key Vorn cannot give.
  keyTable keys;
  std::string rootKey;
  bool rootAsked = false;
  for (int round = 0;; round++) {
    std::vector<std::string> need;
    bool askRoot = false;
    {
      std::lock_guard lk(overlay.mu);
      onode& root = overlay.tree;
      if (root.key.empty()) root.key = rootKey;
      askRoot = root.key.empty() && !rootAsked;
      pathSet present;
      presentBases(root, present);
      unknownKeys(root, present, keys, need);
      if ((!askRoot && need.empty()) || round == 3) return editList(root, present, keys).build();
    }
    struct stat st{};
    uint32_t type = 0;
    if (askRoot) {
      rootAsked = true;
      std::string key;
      if (baseAttr("/", st, type, key) == 0) rootKey = key;
    }
    for (std::string& b : need) {
      std::string key;
      if (baseAttr(b, st, type, key) != 0) key.clear();
      keys[std::move(b)] = std::move(key);
    }
  }
}

}  // namespace vorn
