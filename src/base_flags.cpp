// The flag sets of both programs: one or two dashes, "=value" or the next argument, parsing
// stops at the first non-flag.
#include "base.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vorn {

namespace {

// Leaves out untouched when v is none of these spellings, so a rejected value such as "yes" keeps
// the target as it was.
bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return out = false, true;
  return false;
}

void flagUsage(const std::vector<flagDef>& flags, const char* set) {
  fprintf(stderr, "Usage of %s:\n", set);
  for (const flagDef& f : flags)
    fprintf(stderr, "  -%s%s\n    \t%s\n", f.name, f.toggle ? "" : f.number ? " int" : " string", f.help);
}

}  // namespace

// Targets are written as each flag is parsed, so an error further on leaves the earlier ones
// changed, and a repeated flag keeps its last value.
int parseFlags(const std::vector<flagDef>& flags, const char* set, int argc, char** argv, int& i) {
  auto bad = [&](const std::string& line) {
    fprintf(stderr, "%s\n", line.c_str());
    flagUsage(flags, set);
    return 2;
  };
  for (; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') return 0;
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {   // "--" ends the flags
      i++;
      return 0;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + std::string(a));
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits: "-socket=a=b" gives "a=b", and "-socket=" gives an empty value
    // without taking the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      flagUsage(flags, set);
      return -1;
    }
    const flagDef* f = nullptr;
    for (const flagDef& k : flags)
      if (name == k.name) f = &k;
    if (!f) return bad("flag provided but not defined: -" + std::string(name));
    // A toggle takes a value only after '=': "-debug false" turns it on, and parsing then stops at
    // "false".
    if (f->toggle) {
      if (!hasValue) {
        *f->toggle = true;
      } else if (!parseBool(value, *f->toggle)) {
        return bad("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                   ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) return bad("flag needs an argument: -" + std::string(name));
      // Taken even when it starts with a dash: "-socket -debug" sets the text to "-debug".
      value = argv[++i];
    }
    if (f->text) {
      *f->text = std::string(value);
      continue;
    }
    std::string v(value);
    char* end = nullptr;
    errno = 0;
    // Base 0 goes by the prefix: "0x10" is 16, "010" is 8. Overflow is told apart only by errno,
    // hence the reset before the call.
    long long n = std::strtoll(v.c_str(), &end, 0);
    // Empty text would otherwise pass as 0, since end then already points at the terminator.
    if (v.empty() || *end || errno || n < 0)
      return bad("invalid value \"" + v + "\" for flag -" + std::string(name) + ": parse error");
    *f->number = n;
  }
  return 0;
}

}  // namespace vorn
