// The walk: everything below one directory as the guest sees it, level by level, with the base
// listings of each level fetched together.
#include "overlay.h"

#include <fcntl.h>

#include "overlay_in.h"
#include "rpc.h"

namespace vorn {

namespace {

// Dot names (sidecars included) and the Finder's "Icon\r" are never part of what Vorn walks.
bool skipped(const std::string& name) { return name.starts_with('.') || name == "Icon\r"; }

// fixedContents, with the base asked after the lock is let go.
bool fixedAt(const std::string& path) {
  std::string base;
  {
    std::lock_guard lk(overlay.mu);
    found f = find(path);
    if (f.gone) return false;
    if (f.n) return !f.n->base.empty() && f.n->fixed;
    base = std::move(f.base);
  }
  bool sealed = false, fixed = false;
  baseSeal(base, sealed, fixed);
  return fixed;
}

}  // namespace

bool isPackage(const std::string& path) {
  std::string base;
  {
    std::lock_guard lk(overlay.mu);
    found f = find(path);
    if (f.gone) return false;
    if (!f.n) {
      base = std::move(f.base);
    } else if (f.n->base.empty()) {
      return false;
    } else {
      base = f.n->base;   // a moved package stays one
    }
  }
  struct attr a;   // the record, not the overlay operation of that name
  return listedAttrs(base, a) && a.pkg;
}

int walk(const std::string& start, bool files, bool frames, bool units, std::vector<std::string>& paths,
         std::vector<std::string>& kept) {
  paths.clear();
  kept.clear();
  std::vector<std::string> level{start};
  bool first = true;
  while (!level.empty()) {
    std::vector<std::string> bases;
    for (const std::string& d : level) {
      std::string b;
      if (basePathOf(d, b)) bases.push_back(std::move(b));
    }
    // A failed fetch is no error: list then asks for each listing it lacks.
    baseListMany(bases);
    std::vector<std::string> next;
    for (const std::string& d : level) {
      dirEntries ents;
      if (int err = list(d, ents)) {
        if (first) {
          paths.clear();
          kept.clear();
          return err;
        }
        continue;
      }
      for (const dirEntry& e : ents) {
        if (skipped(e.name)) continue;
        std::string c = joinPath(d, e.name);
        bool dir = (e.type & S_IFMT) == S_IFDIR;
        if (units && dir && fixedAt(c)) {
          kept.push_back(std::move(c));
          continue;
        }
        if (dir && !isPackage(c)) {
          if (frames) paths.push_back(c);
          next.push_back(std::move(c));
        } else if (files) {
          paths.push_back(std::move(c));
        }
      }
    }
    level = std::move(next);
    first = false;
  }
  return 0;
}

}  // namespace vorn
