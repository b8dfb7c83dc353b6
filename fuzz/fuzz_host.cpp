// vorn-host's request handlers fed whatever a guest may send, against a small base tree and a
// scratch share of their own: every reply is an object that survives the wire form, and
// nothing appears beside the two.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_base.h"
#include "host.h"

using namespace vorn;

namespace {

std::string top;   // holds base/, scratch/ and nothing else

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

void start() {
  char tmpl[] = "/tmp/vorn-fuzz-host-XXXXXX";
  if (!::mkdtemp(tmpl)) fuzz::broken("no temporary directory");
  top = tmpl;
  std::string base = top + "/base", scratch = top + "/scratch";
  for (const std::string& d : {base, base + "/d", base + "/d/e", scratch}) ::mkdir(d.c_str(), 0755);
  for (const char* f : {"/a.txt", "/d/b.md", "/d/e/c"}) {
    FILE* out = ::fopen((base + f).c_str(), "w");
    if (!out) fuzz::broken("can't write the base tree");
    fputs("some text\n", out);
    fclose(out);
  }
  (void)::symlink("a.txt", (base + "/link").c_str());
  (void)::symlink("/etc", (scratch + "/planted").c_str());
  hostCfg.base = base;
  hostCfg.scratch = scratch;
  hostCfg.watch = false;
  if (openBase() || openScratch()) fuzz::broken("can't open the trees");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (start(), true);
  (void)started;
  json req = decodeLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (req.is_discarded()) return 0;
  std::string op = str(req, "op");
  // A waiter waits a minute for a name to appear: not a fault, just slow.
  if (op == "command" && !strs(req, "argv").empty() && strs(req, "argv")[0].ends_with("vorn-wait")) return 0;
  std::string bin;
  json r = hostHandle(op, req, bin);
  fuzz::checkWire(r);
  if (r.contains("bin") && num(r, "bin") != static_cast<double>(bin.size())) fuzz::broken("bin disagrees: " + encode(r));
  // What the handlers made in the share goes, so every input starts alike.
  std::filesystem::remove_all(hostCfg.scratch + "/clones");
  std::filesystem::remove_all(hostCfg.scratch + "/xfer");
  static const std::vector<std::string> names = namesIn(top);
  if (namesIn(top) != names) fuzz::broken("something appeared beside the base tree and the share");
  return 0;
}
