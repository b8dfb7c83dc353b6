// What stands at an overlay path, as Vorn knows it; and throwing the overlay away.
#include "overlay.h"

#include <fcntl.h>

#include "nodes.h"
#include "overlay_in.h"
#include "rpc.h"

namespace vorn {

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
  std::set<std::string> noted;
  onode old;
  {
    std::lock_guard lk(overlay.mu);
    noted.swap(overlay.noted);
    old = std::move(overlay.tree);
    overlay.tree = newRoot();
    journal({logReset()});
  }
  // The old tree goes here, outside the lock; its local files stay in the scratch share.
  old = onode();
  if (noted.empty()) return;
  std::vector<std::string> paths(noted.begin(), noted.end());
  std::vector<std::string> dirs;
  dirs.reserve(paths.size());
  for (const std::string& p : paths) dirs.push_back(dirPart(p));
  forgetPaths(true, paths);
  forgetListings(dirs);
  touched(std::move(dirs), std::move(paths));
}

}  // namespace vorn
