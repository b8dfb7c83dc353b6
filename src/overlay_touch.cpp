// The overlay's way to the kernel's caches, for changes that did not come through the kernel.
#include "overlay.h"

#include <mutex>
#include <unordered_set>

namespace vorn {

namespace {

// Passes changed directories and entries to the installed cache callbacks, either directly through
// touchLater or gathered in a touchSet until flush.
std::mutex cachesMu;   // a leaf
kernelCaches caches;   // under cachesMu

// Returns a copy so that the callbacks run without cachesMu held.
kernelCaches installed() {
  std::lock_guard lk(cachesMu);
  return caches;
}

}  // namespace

void setKernelCaches(kernelCaches k) {
  std::lock_guard lk(cachesMu);
  caches = k;
}

void touchLater(std::vector<std::string> dirs, std::vector<std::string> entries) {
  if (kernelCaches k = installed(); k.later) k.later(std::move(dirs), std::move(entries));
}

void touchSet::add(const std::vector<std::string>& d, const std::vector<std::string>& e) {
  dirs.insert(dirs.end(), d.begin(), d.end());
  entries.insert(entries.end(), e.begin(), e.end());
}

void touchSet::flush() {
  if (dirs.empty() && entries.empty()) return;
  kernelCaches k = installed();
  std::vector<std::string> once;
  // The views point into dirs, which must not change until the loop ends.
  std::unordered_set<std::string_view> seen;
  once.reserve(dirs.size());
  for (const auto& d : dirs)
    if (seen.insert(d).second) once.push_back(d);
  // Repeated directories count once, repeated entries each time: a total of 4096 still goes to
  // now, 4097 to later.
  if (once.size() + entries.size() > 4096) {
    if (k.later) k.later(std::move(once), std::move(entries));
  } else {
    if (k.now) k.now(once, entries);
  }
  dirs.clear();
  entries.clear();
}

}  // namespace vorn
