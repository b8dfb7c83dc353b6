// Vorn's pushes: questions, answered with op "answer", and invalidations of what the helper and
// the kernel have cached about the base tree.
#include "nodes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "overlay.h"
#include "stats.h"
#include "view.h"

namespace vorn {

namespace {

void ask(const json& q) {
  json r;
  try {
    r = answer(q);
  } catch (const std::exception&) {
    r = {{"err", "EIO"}};
  }
  json m = json::object();
  m["qid"] = str(q, "qid");
  m["r"] = std::move(r);
  auto sent = std::chrono::steady_clock::now();
  (void)call("answer", std::move(m));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  count("ms.answer." + str(q, "q"), static_cast<int64_t>(ms.count()));
}

// The directory part of an entry path as inodeAt reads it; false when there is none.
bool parentOf(const std::string& e, std::string& dir, std::string& name) {
  size_t slash = e.rfind('/');
  if (slash == std::string::npos) return false;
  dir = slash == 0 ? "/" : e.substr(0, slash);
  name = e.substr(slash + 1);
  return true;
}

void inval(const json& m) {
  if (boolean(m, "reset")) {
    forgetListed();
    refresh();
    dropTop();
  }
  // Vorn names base paths; the kernel knows the mount's paths. An entry moved in the overlay
  // shows elsewhere, and another entry may stand at its old name: map first, in one look at
  // the overlay, and notify only where the base entry shows.
  std::vector<std::string> paths = strs(m, "paths"), entries = strs(m, "entries"), bases = paths;
  for (const std::string& e : entries) {
    std::string dir, name;
    bases.push_back(e);
    bases.push_back(parentOf(e, dir, name) ? dir : std::string());
  }
  std::vector<std::vector<std::string>> shown = shownAt(bases);
  size_t i = 0;
  for (const std::string& p : paths) {
    forgetPaths(false, {p});
    touchedNow(shown[i++], {});
  }
  for (const std::string& e : entries) {
    const std::vector<std::string>& at = shown[i++];
    std::vector<std::string> dirs = shown[i++];
    if (e.empty() || e == "/") continue;
    std::string dir, name;
    bool hasDir = parentOf(e, dir, name);
    bool tree = false;
    for (const std::string& a : at) {
      std::string d, n;
      if (!parentOf(a, d, n)) continue;
      uint64_t parent = inodeAt(d);
      uint32_t type = 0;
      tree = tree || (parent && kidOf(parent, n, &type) && (type & S_IFMT) == S_IFDIR);
      if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    }
    forgetPaths(tree, {e});
    // The name came or went: the directory's cached listing is wrong either way, not only what
    // it held about the name, and so are its own attributes (its time moved on).
    if (hasDir) {
      forgetListings({dir});
      forgetPaths(false, {dir});
    }
    // The name first, then the directories that list it, whether or not the kernel knew the name.
    touchedNow({}, at);
    touchedNow(dirs, {});
  }
}

}  // namespace

void push(const std::string& kind, msg m) {
  if (kind == "ask") {
    ask(m.j);
  } else if (kind == "inval") {
    inval(m.j);
  }
}

}  // namespace vorn
