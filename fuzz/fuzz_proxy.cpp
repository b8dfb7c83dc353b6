// The tool proxy's side of the channel: Vorn's replies to a command, framed from a byte stream
// that arrives in pieces of any size, then read as the proxy reads them. The replies found must
// not depend on how the stream was cut, and nothing read may send files from outside the
// transfer area or give an exit code the system cannot report.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_base.h"
#include "main_proxy.h"

using namespace vorn;

namespace {

// Replies for ids 1, 2, ... in turn, feeding the stream in pieces of the given sizes (cycled).
std::vector<json> replies(std::string_view in, const std::vector<size_t>& cuts, bool& broke) {
  replyStream s;
  std::vector<json> out;
  size_t fed = 0, k = 0;
  broke = false;
  for (uint64_t id = 1;;) {
    json r;
    int got = s.next(id, r);
    if (got == 1) {
      out.push_back(std::move(r));
      id++;
    } else if (got < 0) {
      broke = true;
      return out;
    } else if (fed < in.size()) {
      size_t n = std::min(cuts[k++ % cuts.size()], in.size() - fed);
      s.feed(in.substr(fed, n));
      fed += n;
    } else {
      return out;
    }
  }
}

bool hasDotDot(std::string_view p) {
  for (size_t i = 0; i <= p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<size_t> cuts = {size_t(data[0]) + 1, size_t(data[1] % 7) + 1};
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  bool brokeWhole = false, brokeCut = false;
  std::vector<json> whole = replies(in, {in.size() + 1}, brokeWhole);
  std::vector<json> cut = replies(in, cuts, brokeCut);
  if (whole != cut || brokeWhole != brokeCut) fuzz::broken("framing depends on how the stream arrives");
  const std::string area = "/scratch/xfer/";
  for (const json& r : whole) {
    fuzz::checkWire(r);
    int code = exitCode(num(r, "exit"));
    if (code < 0 || code > 255) fuzz::broken("exit code out of range");
    if (!r.contains("exit") && code != 0) fuzz::broken("no exit given, yet not 0");
    (void)strs(r, "need"), (void)str(r, "stdout"), (void)str(r, "stderr");
    for (const json& f : list(r, "files")) {
      std::string from = str(f, "from");
      bool taken = from.compare(0, area.size(), area) == 0 && !climbs(from);
      if (taken && (hasDotDot(from) || !from.starts_with(area))) fuzz::broken("takes a file from outside: " + from);
      if (climbs(from) != hasDotDot(from)) fuzz::broken("climbs disagrees on " + from);
    }
  }
  return 0;
}
