// Built-in tools behind "command": enough to drive every step of a helper's tool proxy.
#include "host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Where this command's results go: inside the helper's transfer directory when it named one.
std::string outDir(const json& req) {
  std::string x = str(req, "xfer");
  bool ok = x.size() == 16 && x.find_first_not_of("0123456789abcdef") == std::string::npos;
  static std::atomic<uint64_t> n{0};
  std::string dir = hostCfg.scratch + "/xfer/" + (ok ? x : "host-" + std::to_string(::getpid())) + "/out/" +
                    std::to_string(++n);
  mkdirs(dir);
  return dir;
}

// A staged copy is read only from the scratch share's transfer area, links resolved first.
int readStaged(const std::string& path, std::string& data) {
  char real[PATH_MAX], area[PATH_MAX];
  std::string xfer = hostCfg.scratch + "/xfer";
  if (!::realpath(xfer.c_str(), area) || !::realpath(path.c_str(), real)) return ENOENT;
  std::string a = std::string(area) + "/";
  if (std::strncmp(real, a.c_str(), a.size()) != 0) return EACCES;
  std::ifstream f(real, std::ios::binary);
  if (!f) return EACCES;
  std::stringstream ss;
  ss << f.rdbuf();
  data = ss.str();
  return 0;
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
  std::string from = outDir(t.req) + "/" + nameOf(to);
  std::string text = "# " + nameOf(in) + "\n\nlines: " + std::to_string(lines) + "\nwords: " +
                     std::to_string(words) + "\nbytes: " + std::to_string(data.size()) + "\n";
  if (!writeText(from, text)) {
    t.err = self + ": can't write the summary\n";
    t.exit = 1;
    return;
  }
  t.files.push_back({{"from", from}, {"to", to}});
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
  std::string tree = outDir(t.req) + "/tree";
  mkdirs(tree + "/frames");
  bool ok = writeText(tree + "/index.txt", "frames/1.txt\nframes/2.txt\n") &&
            writeText(tree + "/frames/1.txt", "frame 1\n") && writeText(tree + "/frames/2.txt", "frame 2\n");
  if (!ok) {
    t.err = self + ": can't write the frames\n";
    t.exit = 1;
    return;
  }
  t.files.push_back({{"from", tree}, {"to", absolute(t.cwd, t.argv[1])}, {"dir", true}, {"mkdir", true}});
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
  std::string p = hostCfg.scratch + "/" + t.argv[1];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(p.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) {
      t.err = t.argv[0] + ": gave up waiting for " + p + "\n";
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
