// Whole-tree changes: a directory and everything below it as one change of the tree.
#include "overlay.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "overlay_in.h"

namespace vorn {

int removeTree(const std::string& path) {
  if (int err = nameCheck(path)) return err;
  return withTree([&] {
    if (parts(path).empty()) return EBUSY;
    if (sealedIn(path)) return EPERM;
    onode* d = nullptr;
    if (int err = folder(dirPart(path), d)) return err;
    std::string name = lastPart(path);
    uint32_t type = 0;
    if (!hasChild(*d, name, type)) return ENOENT;
    if ((type & S_IFMT) != S_IFDIR) return ENOTDIR;
    detach(*d, name, shadowOf(*d, name));
    journal({logDrop(path), logPath(path)});
    return 0;
  });
}

bool basesWithin(const std::string& path, std::vector<std::string>& bases) {
  std::lock_guard lk(overlay.mu);
  found f = find(path);
  if (f.gone) return false;
  if (!f.n) {
    bases.push_back(f.base);
    return false;
  }
  // Nodes moved in keep their own base paths, which Vorn knows nothing of under this one.
  std::vector<onode*> todo{f.n};
  while (!todo.empty()) {
    onode* n = todo.back();
    todo.pop_back();
    if (n != f.n && !n->base.empty() && n->sealed) return true;
    if (n->kind != 1) continue;
    if (!n->base.empty()) bases.push_back(n->base);
    for (auto& [name, kid] : n->kids) todo.push_back(kid.get());
  }
  return false;
}

}  // namespace vorn
