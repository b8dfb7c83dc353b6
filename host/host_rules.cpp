// Protection rules: "sealed", "fixed" and "pkg" lines, each with one glob pattern.
#include "host.h"

#include <fnmatch.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace vorn {

namespace {

struct rule {
  enum { sealed, fixed, pkg } what;
  std::string pattern;   // without a trailing "/**"
  bool tree = false;     // "P/**": P and everything below it
  bool byName = false;   // no "/": matched against the last component
};

std::vector<rule> rules;   // loaded once before any thread starts

bool matches(const rule& r, std::string_view path) {
  std::string p(path);
  if (r.byName) {
    std::string name = nameOf(p);
    return ::fnmatch(r.pattern.c_str(), name.c_str(), 0) == 0;
  }
  if (r.tree) {
    if (::fnmatch(r.pattern.c_str(), p.c_str(), FNM_PATHNAME) == 0) return true;
    // Any ancestor matching the pattern puts path inside the tree.
    for (size_t i = p.size(); i > 1;) {
      // For /a/b/c this tries /a/b, then /a, and stops at the leading slash.
      i = p.rfind('/', i - 1);
      if (i == std::string::npos || i == 0) break;
      if (::fnmatch(r.pattern.c_str(), p.substr(0, i).c_str(), FNM_PATHNAME) == 0) return true;
    }
    return r.pattern.empty();   // "/**" covers the whole tree
  }
  return ::fnmatch(r.pattern.c_str(), p.c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

// Stops at the first bad line with its number in problem; rules read before it stay in the table.
int loadRules(const std::string& path, std::string& problem) {
  std::ifstream in(path);
  if (!in) {
    problem = path + ": can't read the rules file";
    return errno ? errno : ENOENT;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    std::istringstream ls(line);
    std::string word, pattern, extra;
    // A "#" counts as a comment only at the start of the first word; after a pattern it is an
    // error.
    if (!(ls >> word) || word[0] == '#') continue;
    ls >> pattern >> extra;
    rule r;
    if (word == "sealed") r.what = rule::sealed;
    else if (word == "fixed") r.what = rule::fixed;
    else if (word == "pkg") r.what = rule::pkg;
    else {
      problem = path + ":" + std::to_string(n) + ": unknown rule \"" + word + "\" (want sealed, fixed or pkg)";
      return EINVAL;
    }
    if (pattern.empty() || !extra.empty()) {
      problem = path + ":" + std::to_string(n) + ": want one pattern after \"" + word + "\"";
      return EINVAL;
    }
    r.byName = pattern.find('/') == std::string::npos;
    if (!r.byName && pattern[0] != '/') {
      problem = path + ":" + std::to_string(n) + ": a pattern with \"/\" must start with \"/\"";
      return EINVAL;
    }
    if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "/**") == 0) {
      r.tree = true;
      pattern.resize(pattern.size() - 3);
    }
    r.pattern = pattern;
    rules.push_back(std::move(r));
  }
  return 0;
}

hostFlags rulesFor(std::string_view path) {
  hostFlags f;
  for (const rule& r : rules) {
    // A flag already set spares further matching for its kind.
    bool* to = r.what == rule::sealed ? &f.sealed : r.what == rule::fixed ? &f.fixed : &f.pkg;
    if (!*to && matches(r, path)) *to = true;
  }
  return f;
}

// With sealed false, a rule of any kind counts.
bool anyRule(bool sealed) {
  for (const rule& r : rules)
    if (!sealed || r.what == rule::sealed) return true;
  return false;
}

}  // namespace vorn
