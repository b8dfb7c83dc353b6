// Built-in tools behind "command": enough to drive every step of a helper's tool proxy.
#include "host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rpc.h"

namespace vorn {

namespace {

struct toolRun {
  std::vector<std::string> argv;
  std::string cwd;
  json req;
  std::string out, err;
  int exit = 0;
  json files = json::array();
  json need;   // non-null: ask for these first
};

std::string absolute(const std::string& cwd, const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  return (cwd.empty() ? std::string("/") : cwd) + (cwd.empty() || cwd.back() == '/' ? "" : "/") + p;
}

// Tool files live in the scratch share, which the guest writes too: directories are taken
// only as real ones, files are made new (never through whatever stands there), and a staged
// input is read only as a regular file of bounded size.
constexpr size_t maxStaged = 64 << 20;
constexpr int maxWaiting = 64;   // vorn-wait requests at once; more fail at once

// Writes text to a new file rel below the scratch share.
bool writeText(const std::string& rel, const std::string& text) {
  ufd f;
  if (scratchOpen(rel, O_WRONLY | O_CREAT | O_EXCL, f, 0644)) return false;
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(f.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(f.release()) == 0;
}

// Where this command's results go, below the scratch share: inside the helper's transfer
// directory when it named one, in a directory made new for this run. "" when none can be made.
std::string outDir(const json& req) {
  std::string x = str(req, "xfer");
  bool ok = x.size() == 16 && x.find_first_not_of("0123456789abcdef") == std::string::npos;
  std::string parent = "xfer/" + (ok ? x : "host-" + std::to_string(::getpid())) + "/out";
  ufd dir;
  if (scratchDirs(parent, dir)) return "";
  static std::atomic<uint64_t> n{0};
  for (int tries = 0; tries < 16; tries++) {
    std::string name = std::to_string(++n);
    if (::mkdirat(dir.get(), name.c_str(), 0755) == 0) return parent + "/" + name;
    if (errno != EEXIST) return "";
  }
  return "";
}

std::string scratchPath(const std::string& rel) { return hostCfg.scratch + "/" + rel; }

// A staged copy is read only from the scratch share's transfer area.
int readStaged(const std::string& path, std::string& data) {
  std::string area = hostCfg.scratch + "/xfer/";
  if (!path.starts_with(area)) return EACCES;
  ufd f;
  if (int err = scratchOpen(std::string_view(path).substr(hostCfg.scratch.size() + 1), O_RDONLY, f)) return err;
  struct stat st;
  if (::fstat(f.get(), &st) < 0) return errno;
  if (st.st_size > static_cast<off_t>(maxStaged)) return EFBIG;
  return readAll(f.get(), maxStaged, data);
}

void echoTool(toolRun& t) {
  json o = {{"argv", t.argv}, {"cwd", t.cwd}};
  if (t.req.contains("stdin")) o["stdin"] = str(t.req, "stdin");
  if (t.req.contains("xfer")) o["xfer"] = str(t.req, "xfer");
  t.out = encode(o) + "\n";
}

// vorn-doc INPUT [OUTPUT]: a short summary of a text file, by default into its sidecar.
void docTool(toolRun& t) {
  const std::string& self = t.argv[0];
  if (t.argv.size() < 2 || t.argv.size() > 3) {
    t.err = "usage: " + self + " INPUT [OUTPUT]\n";
    t.exit = 2;
    return;
  }
  std::string in = absolute(t.cwd, t.argv[1]);
  std::string to = t.argv.size() == 3 ? absolute(t.cwd, t.argv[2])
                                      : dirOf(in) + "/." + nameOf(in) + ".summary.md";
  json staged = object(t.req, "staged");
  if (!t.req.contains("staged")) {
    t.need = json::array({in});
    return;
  }
  std::string local = str(staged, in);
  std::string data;
  if (local.empty() || readStaged(local, data) != 0) {
    t.err = self + ": " + in + ": not staged\n";
    t.exit = 1;
    return;
  }
  size_t lines = 0, words = 0;
  bool inWord = false;
  for (char c : data) {
    if (c == '\n') lines++;
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !inWord) words++;
    inWord = !space;
  }
  std::string dir = outDir(t.req);
  std::string from = dir + "/" + nameOf(to);
  std::string text = "# " + nameOf(in) + "\n\nlines: " + std::to_string(lines) + "\nwords: " +
                     std::to_string(words) + "\nbytes: " + std::to_string(data.size()) + "\n";
  if (dir.empty() || !writeText(from, text)) {
    t.err = self + ": can't write the summary\n";
    t.exit = 1;
    return;
  }
  t.files.push_back({{"from", scratchPath(from)}, {"to", to}});
  t.out = to + "\n";
}

// vorn-media DEST: a small tree of frames handed back as one directory.
void mediaTool(toolRun& t) {
  const std::string& self = t.argv[0];
  if (t.argv.size() != 2) {
    t.err = "usage: " + self + " DEST\n";
    t.exit = 2;
    return;
  }
  std::string dir = outDir(t.req);
  std::string tree = dir + "/tree";
  ufd made;
  bool ok = !dir.empty() && scratchDirs(tree + "/frames", made) == 0 &&
            writeText(tree + "/index.txt", "frames/1.txt\nframes/2.txt\n") &&
            writeText(tree + "/frames/1.txt", "frame 1\n") && writeText(tree + "/frames/2.txt", "frame 2\n");
  if (!ok) {
    t.err = self + ": can't write the frames\n";
    t.exit = 1;
    return;
  }
  t.files.push_back(
      {{"from", scratchPath(tree)}, {"to", absolute(t.cwd, t.argv[1])}, {"dir", true}, {"mkdir", true}});
}

// vorn-wait NAME: answers once NAME exists in the scratch share (at most a minute), so a
// request can be kept outstanding for as long as a test or a demonstration needs.
void waitTool(toolRun& t) {
  if (t.argv.size() != 2 || t.argv[1].find('/') != std::string::npos || t.argv[1].empty() ||
      t.argv[1] == "." || t.argv[1] == "..") {
    t.err = "usage: " + t.argv[0] + " NAME (a file name in the scratch share)\n";
    t.exit = 2;
    return;
  }
  static std::atomic<int> waiting{0};
  struct counted {
    counted() { waiting++; }
    ~counted() { waiting--; }
  } one;
  if (waiting > maxWaiting) {
    t.err = t.argv[0] + ": too many waiting already\n";
    t.exit = 1;
    return;
  }
  // The name itself, a link included, never what it leads to.
  ufd share;
  std::string name;
  if (scratchParent(t.argv[1], share, name)) {
    t.err = t.argv[0] + ": no scratch share\n";
    t.exit = 1;
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st;
  while (::fstatat(share.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (std::chrono::steady_clock::now() > until) {
      t.err = t.argv[0] + ": gave up waiting for " + printable(hostCfg.scratch + "/" + t.argv[1]) + "\n";
      t.exit = 1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.out = "ready\n";
}

struct tool {
  const char* name;
  void (*run)(toolRun&);
};
constexpr tool tools[] = {
    {"vorn-echo", echoTool}, {"vorn-doc", docTool}, {"vorn-media", mediaTool}, {"vorn-wait", waitTool}};

}  // namespace

json runCommand(const json& req) {
  auto a = req.find("argv");
  if (a == req.end() || !a->is_array() || a->empty()) return {{"err", "EINVAL"}};
  toolRun t;
  t.argv = strs(req, "argv");
  t.cwd = str(req, "cwd");
  t.req = req;
  std::string name(baseName(t.argv[0]));
  t.argv[0] = name;
  const tool* found = nullptr;
  for (const tool& k : tools)
    if (name == k.name) found = &k;
  if (!found) {
    std::string known;
    for (const tool& k : tools) known += std::string(known.empty() ? "" : ", ") + k.name;
    return {{"stdout", ""},
            {"stderr", "vorn-host: no tool named \"" + name + "\" (built in: " + known + ")\n"},
            {"exit", 127}};
  }
  found->run(t);
  if (!t.need.is_null()) return {{"need", t.need}};
  return {{"stdout", t.out}, {"stderr", t.err}, {"exit", t.exit}, {"files", t.files}};
}

}  // namespace vorn
