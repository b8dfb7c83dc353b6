// vorn-host ask and diff: questions to the mounted helper from a shell, and its changes as a
// summary a person can read.
#include "host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "rpc.h"

namespace vorn {

// Each call makes a connection of its own, sends req as one line and takes one line back. A failed
// connect, a send error, an early close, an undecodable reply and a reply with "err" all print to
// stderr and return 1. With "err" set, r has already been filled in; before a whole line has come,
// r is left as the caller passed it.
int controlCall(const std::string& path, const json& req, json& r) {
  int fd = connectUnix(path);
  if (fd < 0) {
    // A failed connectUnix gives the negated errno in place of a descriptor, hence the sign
    // change.
    fprintf(stderr, "vorn-host: can't reach the host at %s: %s\n", path.c_str(), strerror(-fd));
    return 1;
  }
  ufd f(fd);
  std::string line = encode(req) + "\n";
  // send may take only part of the line, so b shrinks to what is still unsent. MSG_NOSIGNAL turns
  // a vanished host into an error return here; without it SIGPIPE would end the process before the
  // message is printed.
  for (std::string_view b = line; !b.empty();) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "vorn-host: %s: %s\n", path.c_str(), strerror(errno));
      return 1;
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  std::string in;
  char buf[65536];
  // Only what came last is looked through: a long answer must not cost its square.
  for (size_t looked = 0; in.find('\n', looked) == std::string::npos;) {
    // Set before the append, so the next search starts at the first new byte: after a first read
    // of 65536 bytes without a newline it starts at 65536. The newline is a single byte, so it
    // can't be split across two reads.
    looked = in.size();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "vorn-host: the host closed the control connection\n");
      return 1;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  // Only the first line counts; bytes that arrived after its newline are dropped.
  r = decodeLine(std::string_view(in).substr(0, in.find('\n')));
  if (r.is_discarded()) {
    fprintf(stderr, "vorn-host: unreadable reply from the host\n");
    return 1;
  }
  if (std::string err = str(r, "err"); !err.empty()) {
    fprintf(stderr, "vorn-host: %s\n", printable(err).c_str());
    return 1;
  }
  return 0;
}

namespace {

// A value given as KEY=VALUE: JSON when it reads as JSON, else the text itself.
json looseValue(const std::string& v) {
  // The false makes parse return a discarded value instead of throwing, and text that shallow
  // turns down isn't parsed at all. So 12 becomes a number, true a boolean, "12" with its quotes a
  // string, and /a/b stays the text itself.
  json j = shallow(v) ? json::parse(v, nullptr, false) : json(json::value_t::discarded);
  return j.is_discarded() ? json(v) : j;
}

// Decides whether ask treats its arguments as fields. Only the key is checked, so the value may be
// empty or hold more "=" signs. p=/x passes; /a=b does not, because a key can't begin with a
// slash, and so such a path still works as a short form's argument.
bool isKeyValue(const std::string& a) {
  size_t eq = a.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  // The cast matters: isalpha and isalnum are undefined for the negative values a plain char can
  // hold.
  if (!std::isalpha(static_cast<unsigned char>(a[0])) && a[0] != '_') return false;
  for (size_t i = 1; i < eq; i++)
    if (!std::isalnum(static_cast<unsigned char>(a[i])) && a[i] != '_') return false;
  return true;
}

// Splits on white space alone, with no quoting, so a batch operation whose path holds a space has
// to be given as a JSON object.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A number written in octal, as chmod takes it.
bool octal(const std::string& s, uint32_t& out) {
  // Six octal digits reach at most 262143, so the sum below can't overflow. For "755" it runs 7,
  // 61, 493. After a failure out may hold a partial value, which the caller must not use.
  if (s.empty() || s.size() > 6) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
    out = out * 8 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// One operation in its short form: OP PATH [ARG...]; problem says what is wrong with it.
bool shortOp(const std::vector<std::string>& a, json& req, std::string& problem) {
  // Has to come before a[0] is read. A batch argument that is empty or blank gets here with no
  // words.
  if (a.empty()) {
    problem = "an operation needs a name";
    return false;
  }
  const std::string& op = a[0];
  // The bounds count the operation's name too: want(2, 2, ...) means the name and exactly one
  // argument.
  auto want = [&](size_t lo, size_t hi, const char* form) {
    if (a.size() >= lo && a.size() <= hi) return true;
    problem = std::string("want: ") + form;
    return false;
  };
  // req is started before the arguments are checked, so after a false return it is incomplete and
  // callers drop it.
  req = {{"op", op}};
  if (op == "list" || op == "stat" || op == "rmdir" || op == "unlink" || op == "listxattr") {
    if (!want(2, 2, (op + " PATH").c_str())) return false;
    req["p"] = a[1];
  } else if (op == "mkdir") {
    if (!want(2, 3, "mkdir PATH [MODE]")) return false;
    req["p"] = a[1];
    uint32_t mode = 0755;
    if (a.size() == 3 && !octal(a[2], mode)) {
      problem = "mkdir: MODE is octal, like 755";
      return false;
    }
    // Goes out as a plain number, since JSON has no octal: "mkdir /a 755" sends 493.
    req["mode"] = mode;
  } else if (op == "rename") {
    if (!want(3, 4, "rename FROM TO [noreplace|exchange]")) return false;
    req["from"] = a[1];
    req["to"] = a[2];
    unsigned flags = 0;
    if (a.size() == 4) {
      if (a[3] == "noreplace") {
        flags = 1;   // RENAME_NOREPLACE
      } else if (a[3] == "exchange") {
        flags = 2;   // RENAME_EXCHANGE
      } else {
        problem = "rename: the flag is noreplace or exchange";
        return false;
      }
    }
    req["flags"] = flags;
  } else if (op == "getxattr" || op == "removexattr") {
    if (!want(3, 3, (op + " PATH NAME").c_str())) return false;
    req["p"] = a[1];
    req["name"] = a[2];
  } else if (op == "setxattr") {
    if (!want(4, 4, "setxattr PATH NAME VALUE")) return false;
    req["p"] = a[1];
    req["name"] = a[2];
    // Kept as text whatever it looks like; looseValue plays no part here, so 12 is sent as a
    // string.
    req["value"] = a[3];
  } else {
    problem = "unknown operation " + op;
    return false;
  }
  return true;
}

// The short forms, by question kind. Arguments that are all KEY=VALUE give the question as
// written instead.
bool shortQuestion(const std::string& kind, const std::vector<std::string>& args, json& q, std::string& problem) {
  // problem must be empty on entry: the branches only ever set it, and the result is whether it is
  // still empty. On failure q may be partly filled and must not be sent.
  q = {{"q", kind}};
  if (kind == "table" || kind == "edits" || kind == "reset") {
    if (!args.empty()) problem = kind + " takes no arguments";
  } else if (kind == "stats") {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "reset")) problem = "want: stats [reset]";
    q["reset"] = args.size() == 1;
  } else if (kind == "profile") {
    double s = 10;
    if (args.size() > 1 || (args.size() == 1 && (std::istringstream(args[0]) >> s).fail()))
      problem = "want: profile [SECONDS]";
    q["s"] = s;
  } else if (kind == "walk") {
    q["p"] = "/";
    bool any = false;
    for (size_t i = 0; i < args.size(); i++) {
      const std::string& a = args[i];
      if (a == "files" || a == "frames" || a == "units") {
        // Sets the field and notes that a selection was made. "walk /a units" asks for units
        // alone, while "walk /a" leaves any false and gets files and frames. A path is taken only
        // as the first argument.
        q[a] = any = true;
      } else if (i == 0 && a.starts_with('/')) {
        q["p"] = a;
      } else {
        problem = "want: walk [PATH] [files] [frames] [units]";
      }
    }
    if (!any) q["files"] = q["frames"] = true;
  } else if (kind == "resolve") {
    q["paths"] = args.empty() ? std::vector<std::string>{"/"} : args;
  } else if (kind == "op") {
    json req;
    if (shortOp(args, req, problem)) q["req"] = req;
  } else if (kind == "batch") {
    // Starting from an array makes a batch without arguments send an empty list, not null.
    json ops = json::array();
    for (const std::string& a : args) {
      json req;
      if (!a.empty() && a[0] == '{') {
        req = decodeLine(a);
        if (req.is_discarded()) problem = "not a JSON object: " + a;
      } else if (!shortOp(words(a), req, problem)) {
        // Puts the offending argument in front of shortOp's own message, so the user can tell
        // which of several operations was meant.
        problem = "\"" + a + "\": " + problem;
      }
      // Stops at the first bad operation, before it is added and before a later one could
      // overwrite the message.
      if (!problem.empty()) break;
      ops.push_back(req);
    }
    q["ops"] = ops;
  } else {
    problem = "no short form for " + kind + "; give KEY=VALUE fields or one JSON object";
  }
  return problem.empty();
}

// Indented for a person, with every list or object that fits on one line kept on one.
void prettyInto(std::string& out, const json& j, size_t indent) {
  std::string flat = encode(j);
  // The indent counts towards the 100: at indent 2, a list of 98 characters stays on one line and
  // one of 99 is broken up. Scalars and empty containers are never split, which also ends the
  // recursion.
  if (indent + flat.size() <= 100 || !(j.is_array() || j.is_object()) || j.empty()) {
    out += flat;
    return;
  }
  std::string pad(indent + 2, ' ');
  out += j.is_array() ? "[\n" : "{\n";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += pad;
    // key() throws on an array's iterator, so it is called for objects only. encode supplies the
    // quotes and escapes.
    if (j.is_object()) out += encode(it.key()) + ": ";
    prettyInto(out, it.value(), indent + 2);
  }
  out += "\n" + std::string(indent, ' ') + (j.is_array() ? "]" : "}");
}

std::string pretty(const json& j) {
  std::string out;
  prettyInto(out, j, 0);
  return out;
}

// Asks the helper behind the control socket; its answer in r.
int askHelper(const std::string& control, int64_t timeout, const json& q, json& r) {
  json reply;
  // A non-zero code means the host couldn't deliver an answer, and controlCall has already said
  // why. An error from the helper itself arrives inside r with a return of 0, so callers that care
  // must look for "err" there.
  if (int code = controlCall(control, {{"op", "ask"}, {"q", q}, {"timeout", timeout}}, reply)) return code;
  auto it = reply.find("r");
  r = it == reply.end() ? json(nullptr) : *it;
  return 0;
}

// The helper's numbers are taken as they come: anything out of range prints as it is.
std::string when(double t) {
  // Written as a negated range so that NaN fails it too. Converting a double that time_t can't
  // hold would be undefined.
  if (!(t >= -1e12 && t <= 1e12)) return std::to_string(t);
  time_t s = static_cast<time_t>(t);
  struct tm tm;
  char buf[32];
  if (!::localtime_r(&s, &tm) || !::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)) return std::to_string(t);
  return buf;
}

std::string octalText(double mode) {
  // The negated test catches NaN here as well. The mask keeps the permission, set-id and sticky
  // bits and drops the file type: 33188, which is 0100644, prints as 0644.
  if (!(mode >= 0 && mode < 1e9)) return "?";
  char buf[16];
  snprintf(buf, sizeof buf, "%04llo", static_cast<unsigned long long>(mode) & 07777);
  return buf;
}

}  // namespace

// Takes the question as one JSON object, as a kind with KEY=VALUE fields, or as a short form,
// tried in that order. Bad usage returns 2 and a failed call 1; any answer that arrives is printed
// and returns 0, even one that carries "err".
int askMain(int argc, char** argv, const char* usage) {
  std::string control = "/run/vorn-host.sock";
  int64_t timeout = 60;
  bool readable = false;
  std::vector<flagDef> flags = {
      {"control", "the host's control socket (default \"/run/vorn-host.sock\")", &control},
      {"pretty", "print the answer indented, for a person", nullptr, nullptr, &readable},
      {"timeout", "seconds to wait for the answer, 0 for ever (default 60)", nullptr, &timeout},
  };
  int i = 2;
  if (int code = parseFlags(flags, "ask", argc, argv, i)) return code < 0 ? 0 : code;
  if (i >= argc) {
    fputs(usage, stderr);
    return 2;
  }
  json q;
  std::string first = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  if (!first.empty() && first[0] == '{') {
    q = decodeLine(first);
    if (q.is_discarded() || !args.empty()) {
      fprintf(stderr, "vorn-host: the question must be one JSON object\n");
      return 2;
    }
  } else if (!args.empty() && std::all_of(args.begin(), args.end(), isKeyValue)) {
    // Reached only with at least one argument: all_of is true for an empty list, and a bare "ask
    // table" must go to the short forms instead.
    q = {{"q", first}};
    for (const std::string& kv : args) {
      // Splits at the first "=", which isKeyValue has already found, so p=/a=b gives the value
      // /a=b.
      size_t eq = kv.find('=');
      q[kv.substr(0, eq)] = looseValue(kv.substr(eq + 1));
    }
  } else if (std::string problem; !shortQuestion(first, args, q, problem)) {
    fprintf(stderr, "vorn-host: %s\n", problem.c_str());
    return 2;
  }
  json r;
  if (int code = askHelper(control, timeout, q, r)) return code;
  printf("%s\n", readable ? pretty(r).c_str() : encode(r).c_str());
  return 0;
}

int clientFlags(const char* cmd, int argc, char** argv, const char* usage, std::string& control, int64_t& timeout,
                const std::vector<flagDef>& more) {
  // The entries point at the caller's variables, so whatever those hold beforehand is the default.
  std::vector<flagDef> flags = {{"control", "the host's control socket (default \"/run/vorn-host.sock\")", &control}};
  flags.insert(flags.end(), more.begin(), more.end());
  flags.push_back({"timeout", "seconds to wait for each answer, 0 for ever (default 60)", nullptr, &timeout});
  int i = 2;
  // parseFlags uses a negative code for a stop that counts as success. It becomes 0 here because
  // -1 from this function tells the caller to go on.
  if (int code = parseFlags(flags, cmd, argc, argv, i)) return code < 0 ? 0 : code;
  if (i < argc) {
    fputs(usage, stderr);
    return 2;
  }
  return -1;
}

// Builds the summary from two answers: "table" gives the added, removed, moved and edited paths,
// and "edits" gives the attribute records, whose entries must first be traced back to paths.
// Nothing is printed to stdout until both have been worked through.
int diffMain(int argc, char** argv, const char* usage) {
  std::string control = "/run/vorn-host.sock";
  int64_t timeout = 60;
  if (int code = clientFlags("diff", argc, argv, usage, control, timeout); code >= 0) return code;
  json t, e;
  if (int code = askHelper(control, timeout, {{"q", "table"}}, t)) return code;
  if (int code = askHelper(control, timeout, {{"q", "edits"}}, e)) return code;
  if (auto err = str(t, "err"); !err.empty()) {
    fprintf(stderr, "vorn-host: the helper answered %s\n", printable(err).c_str());
    return 1;
  }

  // Lines by section, each sorted by path.
  std::map<std::string, std::string> added, removed, moved, edited, attrs;
  std::map<std::string, std::string> movedTo;   // base path -> overlay path
  // Keeps only entries that begin with two strings and skips the rest, since get would throw on a
  // value of another type.
  auto pairs = [](const json& t, const char* key) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& p : list(t, key))
      if (p.is_array() && p.size() >= 2 && p[0].is_string() && p[1].is_string())
        out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    return out;
  };
  for (auto& [from, to] : pairs(t, "moved")) {
    moved[to] = from + " -> " + to;
    // Has to be filled before the edit records are read, because pathOfKey uses it to turn a base
    // path into the place it was moved to.
    movedTo[from] = to;
  }
  for (const json& m : list(t, "made")) {
    if (!m.is_array() || m.size() < 2 || !m[0].is_string() || !m[1].is_string()) continue;
    std::string p = m[0].get<std::string>(), kind = m[1].get<std::string>();
    added[p] = kind == "dir" ? p + "/" : kind == "link" ? p + " (link)" : p;
  }
  for (const json& p : list(t, "removed"))
    if (p.is_string()) removed[p.get<std::string>()] = p.get<std::string>();
  for (auto& [p, backing] : pairs(t, "edited")) edited[p] = p;

  // Attribute records name entries by key or temporary name: find their paths.
  std::map<std::string, std::string> keyPath, tmpPath;
  auto pathOfKey = [&](const std::string& k) -> std::string {
    // Each key is looked up at the host once. An empty path from a failed lookup is remembered
    // too, so the same failure isn't asked about and reported again.
    if (auto it = keyPath.find(k); it != keyPath.end()) return it->second;
    json r;
    std::string p;
    if (controlCall(control, {{"op", "where"}, {"k", k}}, r) == 0) p = str(r, "p");
    if (auto it = movedTo.find(p); it != movedTo.end()) p = it->second;
    return keyPath[k] = p;
  };
  auto pathOfRef = [&](const std::string& ref) -> std::string {
    if (ref.starts_with("t:")) return tmpPath[ref.substr(2)];
    return ref.starts_with("k:") ? pathOfKey(ref.substr(2)) : std::string();
  };
  json recs = list(e, "edits");
  // Order matters: a "frame" record stores the path of its temporary name for later records to
  // build on. If key K is at /a, a frame t=1 named d in k:K becomes /a/d, and a create of f in t:1
  // with mode 420 is then listed as /a/d/f 0644.
  for (const json& r : recs) {
    std::string kind = str(r, "e");
    std::string in = pathOfRef(str(r, "in"));
    // An unresolved parent leaves the path empty, so entries below it count as unresolved too
    // instead of appearing under a wrong path.
    if (kind == "frame") tmpPath[str(r, "t")] = in.empty() ? "" : joinPath(in, str(r, "name"));
    if (kind == "create" && r.contains("mode") && !in.empty()) {
      std::string p = joinPath(in, str(r, "name"));
      // The key is path plus attribute, which sorts the lines by path and lets a later mode record
      // for the same path replace this one.
      attrs[p + " mode"] = "mode     " + p + " " + octalText(num(r, "mode"));
    }
    if (kind != "attrs" && kind != "xattrs") continue;
    // Here the name stands bare, without the t: or k: prefix that "in" carries.
    std::string id = r.contains("t") ? str(r, "t") : str(r, "k");
    std::string p = r.contains("t") ? tmpPath[id] : pathOfKey(id);
    if (p.empty()) p = "(entry " + id + ")";
    if (r.contains("mode")) attrs[p + " mode"] = "mode     " + p + " " + octalText(num(r, "mode"));
    if (r.contains("mtime")) attrs[p + " time"] = "time     " + p + " " + when(num(r, "mtime"));
    if (kind == "xattrs") {
      std::string names;
      // Held in a variable because items() keeps only a reference to the object it walks.
      json set = object(r, "set");
      for (auto& [name, value] : set.items()) names += (names.empty() ? "" : ", ") + name;
      attrs[p + " xattrs"] = "xattrs   " + p + " " + names;
    }
  }

  size_t n = 0;
  auto section = [&](const char* label, const std::map<std::string, std::string>& lines) {
    for (auto& [key, text] : lines) {
      // Names come from the guest: shown with control characters escaped.
      if (label[0]) printf("%-8s %s\n", label, printable(text).c_str());
      else printf("%s\n", printable(text).c_str());
      n++;
    }
  };
  section("added", added);
  section("removed", removed);
  section("moved", moved);
  section("edited", edited);
  // These lines already begin with their own word, padded to the same nine columns as a label and
  // its space, so the label is empty.
  section("", attrs);
  if (n == 0) printf("no changes\n");
  return 0;
}

}  // namespace vorn
