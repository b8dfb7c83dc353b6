// What stands at an overlay path, as Vorn knows it; and throwing the overlay away.
#include "overlay.h"

#include <fcntl.h>

#include <algorithm>
#include <unordered_map>

#include "overlay_in.h"
#include "rpc.h"

namespace vorn {

namespace {

// Nodes that show their base entry somewhere else than at its own path: moved there, or
// re-homed after Vorn moved the entry. By base path.
using movedIndex = std::unordered_map<std::string, std::vector<const onode*>>;

void indexMoved(const onode& n, movedIndex& out) {
  for (auto& [name, kid] : n.kids) {
    if (!kid->base.empty() && (n.base.empty() || kid->base != joinPath(n.base, name))) out[kid->base].push_back(kid.get());
    indexMoved(*kid, out);
  }
}

// Whether the overlay path shows the base entry: find, which every read goes by, decides.
bool shows(const std::string& path, const std::string& base) {
  found f = find(path);
  if (f.gone) return false;
  return f.n ? f.n->base == base : f.base == base;
}

}  // namespace

std::vector<std::vector<std::string>> shownAt(const std::vector<std::string>& bases) {
  std::vector<std::vector<std::string>> out(bases.size());
  std::lock_guard lk(overlay.mu);
  movedIndex moved;
  indexMoved(overlay.tree, moved);
  for (size_t i = 0; i < bases.size(); i++) {
    const std::string& b = bases[i];
    std::vector<std::string>& at = out[i];
    auto add = [&](std::string p) {
      if (std::find(at.begin(), at.end(), p) == at.end() && shows(p, b)) at.push_back(std::move(p));
    };
    if (b.empty()) continue;
    add(b);   // where it stands when nothing on its way moved
    if (moved.empty()) continue;
    // Below a node moved elsewhere, the rest of the path follows the node.
    std::vector<std::string> ps = parts(b);
    std::string prefix = "/";
    std::vector<std::string> prefixes{prefix};
    for (const std::string& c : ps) prefixes.push_back(prefix = joinPath(prefix, c));
    for (size_t k = 0; k < prefixes.size(); k++) {
      auto it = moved.find(prefixes[k]);
      if (it == moved.end()) continue;
      for (const onode* n : it->second) {
        std::string q = pathOf(*n);
        for (size_t j = k; j < ps.size(); j++) q = joinPath(q, ps[j]);
        add(std::move(q));
      }
    }
    // A sidecar is shown beside its owner, under the owner's name there.
    std::string owner, suffix;
    if (ps.empty() || !sidecarOf(ps.back(), owner, suffix)) continue;
    auto it = moved.find(joinPath(dirPart(b), owner));
    if (it == moved.end()) continue;
    for (const onode* n : it->second)
      if (n->parent) add(joinPath(pathOf(*n->parent), "." + n->name + suffix));
  }
  return out;
}

json resolve(const std::string& path) {
  std::string base;
  {
    std::lock_guard lk(overlay.mu);
    found f = find(path);
    if (f.gone) return {{"err", "ENOENT"}};
    if (f.n) {
      const onode& n = *f.n;
      json r = {{"kind", kindName(n.kind)}};
      if (!n.base.empty()) {
        r["base"] = n.base;
        r["key"] = n.key;   // as stored: the root's stays empty until learned
      }
      if (!n.backing.empty()) r["backing"] = n.backing;
      return r;
    }
    base = std::move(f.base);
  }
  struct stat st{};
  uint32_t type = 0;
  std::string key;
  if (int err = baseAttr(base, st, type, key)) return {{"err", errName(err)}};
  return {{"kind", kindName(kindOf(type))}, {"base", std::move(base)}, {"key", std::move(key)}};
}

void reset() {
  onode old;
  {
    std::lock_guard lk(overlay.mu);
    old = std::move(overlay.tree);
    overlay.tree = newRoot();
    journal({logReset()});
  }
  // The old tree is read and dropped here, outside the lock; its local files stay in the
  // scratch share.
  std::vector<std::string> paths = changedPaths(old);
  old = onode();
  if (paths.empty()) return;
  std::vector<std::string> dirs;
  dirs.reserve(paths.size());
  for (const std::string& p : paths) dirs.push_back(dirPart(p));
  forgetPaths(true, paths);
  forgetListings(dirs);
  touchLater(std::move(dirs), std::move(paths));
}

}  // namespace vorn
