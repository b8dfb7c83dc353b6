// vorn-host commit's reading of the helper's answers: arbitrary bytes as the "edits" answer (the
// first line) and the "table" answer (the rest), replayed onto a small BASE_DIR in a temporary
// directory, for real or as a dry run (the first byte's low bit). "@0" to "@3" (and "k:@0" to
// "k:@3") stand for the keys of the tree's entries, so records reach past the lookup by key. The
// share holds a FIFO and a link out. Whatever the answers say, nothing beside BASE_DIR and the
// share changes and no exception leaves the replay.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz_base.h"
#include "host_commit_in.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

std::string top;
const char* const tree[] = {"/", "/a.txt", "/d", "/d/b.txt"};
std::string keys[4];

void write(const std::string& p, const std::string& data) {
  ufd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0 || ::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    fuzz::broken("can't write " + p);
}

// BASE_DIR as it was, and the keys of its entries.
void freshTree() {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(hostCfg.base, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(hostCfg.base + "/d");
  write(hostCfg.base + "/a.txt", "a");
  write(hostCfg.base + "/d/b.txt", "b");
  write(hostCfg.base + "/d/.b.txt.txt", "sidecar");
  for (int i = 0; i < 4; i++) {
    ufd dir;
    std::string name;
    struct statx sx;
    if (openParent(tree[i], dir, name) || statAt(dir.get(), name, sx)) fuzz::broken(std::string("no ") + tree[i]);
    keys[i] = keyOf(sx);
  }
}

void withKeys(json& j) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    for (int i = 0; i < 4; i++) {
      std::string at = "@" + std::to_string(i);
      if (s == at) j = keys[i];
      else if (s == "k:" + at) j = "k:" + keys[i];
    }
  } else if (j.is_structured()) {
    for (auto& v : j) withKeys(v);
  }
}

// Everything beside BASE_DIR and the share, with contents and modes.
std::string outside() {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string();
    if (p == hostCfg.base || p == hostCfg.scratch) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    ::lstat(p.c_str(), &st);
    out += p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + "\n";
  }
  return out;
}

std::string before;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vorn-fuzz-commit-XXXXXX";
  if (!::mkdtemp(tmpl)) fuzz::broken("mkdtemp");
  top = tmpl;
  hostCfg.base = top + "/base";
  hostCfg.scratch = top + "/scratch";
  hostCfg.state = top + "/state";
  hostCfg.control = top + "/control.sock";
  hostCfg.watch = false;
  for (const std::string& d : {hostCfg.base, hostCfg.scratch, hostCfg.state, top + "/outside"}) fs::create_directories(d);
  write(top + "/outside/canary", "canary");
  write(hostCfg.scratch + "/x", "new contents");
  write(top + "/rules", "sealed /d/b.txt\n");
  if (::mkfifo((hostCfg.scratch + "/f").c_str(), 0666) != 0) fuzz::broken("mkfifo");
  fs::create_directory_symlink(top + "/outside", hostCfg.scratch + "/out");
  std::string problem;
  if (openBase() || openScratch() || loadRules(top + "/rules", problem)) fuzz::broken("start: " + problem);
  before = outside();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool dry = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nl = rest.find('\n');
  json e = decodeLine(rest.substr(0, nl));
  json t = nl == std::string_view::npos ? json::object() : decodeLine(rest.substr(nl + 1));
  if (e.is_discarded()) e = json::object();
  if (t.is_discarded()) t = json::object();
  freshTree();
  clearJournal();
  withKeys(e);
  withKeys(t);
  auto askOne = [](const json& q) -> json {
    std::string op = str(q, "op");
    if (op == "stat") return {{"kind", "file"}, {"mode", 0666}, {"mtime", 1.5}};
    if (op == "listxattr") return {{"names", {"user.a", "trusted.b"}}};
    return {{"value", "v"}};
  };
  json r;
  try {
    r = replayAnswers(e, t, dry, askOne);
  } catch (const std::exception& x) {
    fuzz::broken(std::string("exception: ") + x.what());
  }
  if (!r.is_object() || !r.contains("lines")) fuzz::broken("no lines: " + r.dump());
  // A commit that replaced files leaves its journal in the host's state directory; that one is ours.
  clearJournal();
  if (std::string now = outside(); now != before) fuzz::broken("changed beside BASE_DIR and the share:\n" + now);
  return 0;
}
