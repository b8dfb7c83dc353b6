// The rm and mv personalities: parse the command line, and when every option is understood and
// every path lies in the mounted tree, have the mount helper do the whole command in one
// request; print the tool's own diagnostics for what failed. Anything else runs the system tool
// with the same arguments, so the user always gets the real tool's behaviour.
#include "shim.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base.h"
#include "rpc.h"

namespace vorn {

namespace {

// The tools' own texts for the codes the helper gives.
const char* errorText(std::string_view code) {
  static constexpr std::pair<std::string_view, const char*> texts[] = {
      {"ENOENT", "No such file or directory"},
      {"EISDIR", "Is a directory"},
      {"ENOTDIR", "Not a directory"},
      {"ENOTEMPTY", "Directory not empty"},
      {"EPERM", "Operation not permitted"},
      {"EACCES", "Permission denied"},
      {"EINVAL", "Invalid argument"},
      {"EBUSY", "Device or resource busy"},
      {"EEXIST", "File exists"},
  };
  for (auto& [name, text] : texts)
    if (code == name) return text;
  // Other names of the channel's table read as the system says them.
  int err = errnoOf(code);
  // The round trip through errName tells a name that errnoOf knows from one it doesn't; an unknown
  // code gets an empty text.
  if (code == errName(err)) return strerror(err);
  return "";
}

// lstat leaves a final link unfollowed, so there are three outcomes: true for a real directory,
// false with isLink set for a link, even one to a directory, and false with isLink clear for
// anything else, a missing path included.
bool isDirNoFollow(const std::string& path, bool& isLink) {
  struct stat st{};
  isLink = false;
  if (::lstat(path.c_str(), &st) != 0) return false;
  isLink = S_ISLNK(st.st_mode);
  return S_ISDIR(st.st_mode);
}

// Lexically clean, as an absolute path: no empty, "." or ".." components.
std::string cleanAbs(std::string_view p) {
  // The components are views into p, so p must outlive the loop. For example, "/vorn/./a//b"
  // becomes "/vorn/a/b", and a ".." with nothing before it is dropped, as at the root.
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes p.size() so that an empty piece after a final slash is visited as well; the
  // last round sets i to p.size() + 1, which ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(c);
    }
    i = j + 1;
  }
  std::string r;
  for (auto c : out) {
    r += '/';
    r += c;
  }
  return r.empty() ? "/" : r;
}

// A ".." after a named component goes back through whatever that name is on disk, a link
// perhaps, which lexical cleaning can't know.
bool dotDotAfterName(std::string_view p) {
  // Leading ".." components are fine: "../a" gives false, while "a/../b" gives true.
  bool named = false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == "..") {
      if (named) return true;
    } else if (!c.empty() && c != ".") {
      named = true;
    }
    i = j + 1;
  }
  return false;
}

// JSON carries text: a name that isn't UTF-8 would reach the helper as another name.
bool survivesJson(std::string_view s) {
  // encode puts a replacement character where a byte isn't valid UTF-8, so such a name comes back
  // different and fails the comparison.
  json back = json::parse(encode(json(std::string(s))), nullptr, false);
  return back.is_string() && back.get_ref<const std::string&>() == s;
}

std::string_view lastComponent(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// Writes straight to standard error and carries on after a short write. Any error but an
// interruption drops the rest, as there is nowhere left to report it.
void say(const std::string& text) {
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// A lone "-" is an operand, so every option has at least one character after its dash.
bool isOption(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

}  // namespace

bool plainName(std::string_view text) {
  // Control characters are ASCII, and no byte of a longer UTF-8 sequence is.
  if (text.empty()) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
  // non-ASCII name would be refused.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  return true;
}

std::string gnuQuote(std::string_view text) {
  // The plainest form that works is chosen: single quotes when there is no apostrophe, double
  // quotes when nothing inside is special to them, as in "it's", and otherwise single quotes with
  // each apostrophe written as '\'', so it's $5 becomes 'it'\''s $5'.
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  if (text.find_first_of("!`\\$\"") == std::string_view::npos) return "\"" + std::string(text) + "\"";
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The result can be empty, or whatever $PWD holds; vornPath then refuses relative operands unless
// it starts with "/".
std::string shimCwd() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) return buf;
  const char* pwd = std::getenv("PWD");
  return pwd ? pwd : "";
}

bool vornPath(std::string_view arg, std::string_view cwd, std::string& out) {
  out.clear();
  // The trailing slash has to be caught here because cleaning would drop it, and the system tools
  // give it a meaning of its own, notably after a link. plainName comes first, since back() and
  // arg[0] need a non-empty string.
  if (!plainName(arg) || arg.back() == '/') return false;
  if (!survivesJson(arg) || dotDotAfterName(arg)) return false;
  if (arg[0] != '/' && !cwd.starts_with('/')) return false;   // no working directory to go by
  std::string joined = arg[0] == '/' ? std::string(arg) : std::string(cwd) + "/" + std::string(arg);
  std::string clean = cleanAbs(joined);
  // At least one character must follow "/vorn/", so the mount itself is refused. The slash check
  // keeps out neighbours such as "/vornx/a", which share only the prefix.
  if (clean.size() <= vornMount.size() + 1 || clean.compare(0, vornMount.size(), vornMount) != 0 ||
      clean[vornMount.size()] != '/')
    return false;
  // Cleaning hides these: from /vorn/a/b, the operand ".." would turn into /vorn/a and pass as an
  // ordinary name. The argument as typed is therefore examined, not the cleaned path.
  std::string_view last = lastComponent(arg);
  if (last == "." || last == "..") return false;
  // The slash after the mount stays, which makes the result absolute within the overlay:
  // "/vorn/a/b" gives "/a/b".
  out = clean.substr(vornMount.size());
  return true;
}

// Walks the line by the same option rules as shimMv, so for a line that shimMv accepted it names
// the same operand as the last one collected there. The word after -t is skipped as the option's
// value; with no operands the result is empty.
std::string ops2(const std::vector<std::string>& args) {
  std::string last;
  bool options = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "-t") {
      i++;
    } else if (!(options && isOption(a))) {
      last = a;
    }
  }
  return last;
}

// reply is null until a whole exchange has succeeded, so a failed call leaves nothing half read in
// it.
bool ask(const json& req, json& reply) {
  reply = json();
  ufd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path always ends in a
  // NUL.
  std::strncpy(a.sun_path, overlaySocket, sizeof a.sun_path - 1);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return false;
  std::string line = encode(req) + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    // MSG_NOSIGNAL turns a closed connection into an error return. A SIGPIPE would kill the
    // process before it could go on to the system tool.
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string in;
  char buf[65536];
  size_t nl;
  // The reply ends at its newline, however many reads that takes. If the connection ends before
  // one arrives, the exchange has failed, and bytes after it are ignored.
  while ((nl = in.find('\n')) == std::string::npos) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  json j = decodeLine(std::string_view(in).substr(0, nl));
  if (j.is_discarded()) return false;
  reply = std::move(j);
  return true;
}

bool results(const json& req, size_t n, std::vector<std::string>& codes) {
  codes.clear();
  json reply;
  if (!ask(req, reply)) return false;
  if (auto f = reply.find("fallback"); f != reply.end() && f->is_boolean() && f->get<bool>()) return false;
  auto rs = reply.find("rs");
  // The callers index codes by operand, so a reply of any other length is refused whole; strs
  // keeps the length, which leaves exactly n codes.
  if (rs == reply.end() || !rs->is_array() || rs->size() != n) return false;
  codes = strs(reply, "rs");
  return true;
}

// Every false return comes before any output. Once the codes are in, the function ends the process
// itself and doesn't return.
bool shimRm(const std::vector<std::string>& args) {
  bool recursive = false, force = false, options = true;
  std::vector<std::string> operands;
  for (const std::string& a : args) {
    // Options are recognised after operands too, until "--"; from there on a word such as "-x" is
    // a file name.
    if (!options || !isOption(a)) {
      operands.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "--recursive") {
      recursive = true;
    } else if (a == "--force") {
      force = true;
    } else if (a[1] != '-') {
      // Short options may be joined, so "-rf" sets both flags. One unknown letter, as in "-ri",
      // hands the whole command over rather than dropping the letter.
      for (char c : std::string_view(a).substr(1)) {
        if (c == 'r' || c == 'R') recursive = true;
        else if (c == 'f') force = true;
        else return false;
      }
    } else {
      return false;
    }
  }
  if (operands.empty()) return false;
  std::string cwd = shimCwd();
  json ps = json::array();
  for (const std::string& o : operands) {
    std::string p;
    // One operand that can't be expressed gives up the whole command before a request is sent, so
    // the work is never split between the helper and the system tool.
    if (!vornPath(o, cwd, p)) return false;
    ps.push_back(p);
  }
  std::vector<std::string> codes;
  if (!results({{"op", "rm"}, {"ps", ps}, {"r", recursive}}, operands.size(), codes)) return false;
  bool failed = false;
  for (size_t i = 0; i < operands.size(); i++) {
    // With force, a missing file counts as removed: no message, and no effect on the exit status.
    // Other failures are still reported.
    if (codes[i].empty() || (force && codes[i] == "ENOENT")) continue;
    say("rm: cannot remove " + gnuQuote(operands[i]) + ": " + errorText(codes[i]) + "\n");
    failed = true;
  }
  std::exit(failed ? 1 : 0);
}

// target stays empty when a single source is to be moved to a path of its own; otherwise it names
// the directory that receives the sources. The request and the messages both depend on that
// distinction.
bool shimMv(const std::vector<std::string>& args) {
  bool backup = false, options = true;
  std::string target;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (!options || !isOption(a)) {
      operands.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "-f" || a == "--force") {
    } else if (a == "--backup=numbered" || a == "--backup=t") {
      backup = true;
    } else if (a == "-t" && i + 1 < args.size()) {
      // The test for a following word sends a "-t" at the end of the line to the last branch,
      // where the system tool takes over.
      target = args[++i];
    } else if (a.starts_with("--target-directory=")) {
      // 19 is the length of "--target-directory=", so what remains is the value alone.
      target = a.substr(19);
    } else {
      return false;
    }
  }
  std::string cwd = shimCwd();
  std::vector<std::string> sources = operands;
  if (target.empty()) {
    if (operands.size() < 2) return false;
    std::string last;
    if (!vornPath(operands.back(), cwd, last)) return false;
    bool isLink = false;
    // last begins with a slash, so appending it to the mount gives the real path to examine. For
    // "mv a b d" with d a directory, d becomes the target and a and b remain as sources.
    if (isDirNoFollow(std::string(vornMount) + last, isLink)) {
      target = operands.back();
      sources.pop_back();
    } else if (isLink || operands.size() > 2) {
      // The system tool would follow a link that leads to a directory, which this check doesn't
      // do. More than two operands make sense only with a directory at the end.
      return false;
    } else {
      // Exactly two operands are left here: the first is the source, and the second is found again
      // through ops2.
      sources.resize(1);
    }
  }
  if (sources.empty()) return false;
  json srcs = json::array();
  for (const std::string& s : sources) {
    std::string p;
    if (!vornPath(s, cwd, p)) return false;
    srcs.push_back(p);
  }
  json req = {{"op", "mv"}, {"srcs", srcs}, {"backup", backup}};
  if (!target.empty()) {
    std::string dir;
    bool isLink = false;
    // A directory named by an option gets the same test as one given last: it must exist inside
    // the mount and not be a link.
    if (!vornPath(target, cwd, dir) || !isDirNoFollow(std::string(vornMount) + dir, isLink)) return false;
    req["dir"] = dir;
  } else {
    std::string dest;
    if (!vornPath(ops2(args), cwd, dest)) return false;
    req["dest"] = dest;
  }
  std::vector<std::string> codes;
  if (!results(req, sources.size(), codes)) return false;
  bool failed = false;
  for (size_t i = 0; i < sources.size(); i++) {
    const std::string& c = codes[i];
    if (c.empty()) continue;
    std::string s = gnuQuote(sources[i]);
    // Messages use the paths as typed, not the overlay's: moving x/a into d speaks of 'd/a'.
    std::string d = gnuQuote(target.empty() ? ops2(args) : target + "/" + std::string(lastComponent(sources[i])));
    if (c == "SAME") say("mv: " + s + " and " + d + " are the same file\n");
    else if (c == "EINVAL") say("mv: cannot move " + s + " to a subdirectory of itself, " + d + "\n");
    else if (c == "EISDIR") say("mv: cannot overwrite directory " + d + " with non-directory " + s + "\n");
    else if (c == "ENOENT") say("mv: cannot stat " + s + ": No such file or directory\n");
    else if (c == "ENOTDIR") say("mv: cannot overwrite non-directory " + d + " with directory " + s + "\n");
    else if (c == "TO:ENOTEMPTY") say("mv: cannot overwrite " + d + ": Directory not empty\n");
    else {
      std::string_view code = c;
      // "TO:" isn't part of an error name, so it must go before the lookup: "TO:EACCES" reads as
      // EACCES. The chain above compares whole codes, which is why "TO:ENOTEMPTY" is matched with
      // its prefix.
      if (code.starts_with("TO:")) code.remove_prefix(3);
      say("mv: cannot move " + s + " to " + d + ": " + errorText(code) + "\n");
    }
    failed = true;
  }
  std::exit(failed ? 1 : 0);
}

void gnu(std::string_view tool, const std::vector<std::string>& args) {
  std::string t(tool);
  std::string prog = "/usr/bin/" + t;
  struct stat st{};
  if (::stat(prog.c_str(), &st) != 0) prog = "/bin/" + t;
  std::vector<char*> argv;
  // The array holds pointers into t and args, which must stay unchanged until execv. The tool sees
  // its bare name as argv[0], not the path found above.
  argv.push_back(t.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(prog.c_str(), argv.data());
  // execv returns only when it fails, so reaching this line means the tool didn't start.
  say(t + ": " + strerror(errno) + "\n");
  ::_exit(126);
}

void shim(std::string_view tool, const std::vector<std::string>& args) {
  const char* v = std::getenv("VORN_SHIM");
  // Only the exact value "0" turns the shims off; an unset or empty variable, or any other value,
  // leaves them on.
  if (!(v && std::string_view(v) == "0")) {
    // The result can be ignored because a served command has already exited. Coming back at all
    // means the system tool must run.
    if (tool == "mv") (void)shimMv(args);
    if (tool == "rm") (void)shimRm(args);
  }
  gnu(tool, args);
}

}  // namespace vorn
