// The shim server: one request line from any local user, served over its socket by the
// overlay on a small base tree. Each input starts from the untouched tree. A request that
// decodes must get a reply (a dropped connection means something threw), and the reply must be
// a fallback or one code per path, each one the client knows.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string_view>
#include <thread>

#include "fuzz_base.h"
#include "shim.h"

using namespace vorn;

namespace {

std::string sock;

int depth(const json& j) {
  int d = 0;
  if (j.is_structured())
    for (const json& e : j) d = std::max(d, depth(e));
  return d + (j.is_structured() ? 1 : 0);
}

bool knownCode(std::string_view c) {
  if (c.empty() || c == "SAME") return true;
  if (c.starts_with("TO:")) c.remove_prefix(3);
  return c == errName(errnoOf(c));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::startBase();
  sock = scratch + "/../overlay.sock";
  std::thread([] { serveShims(sock); }).detach();
  for (int i = 0; i < 200 && ufd(connectUnix(sock)).get() < 0; i++) ::usleep(10000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::resetBase();
  ufd c(connectUnix(sock));
  if (c.get() < 0) fuzz::broken("can't reach the shim server");
  for (size_t off = 0; off < size;) {
    ssize_t n = ::send(c.get(), data + off, size - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;   // libFuzzer's timer
    if (n <= 0) break;   // the server may close early on an oversized line
    off += static_cast<size_t>(n);
  }
  ::shutdown(c.get(), SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  size_t nl = in.find('\n');
  json req = nl == std::string_view::npos ? json(json::value_t::discarded) : decodeLine(in.substr(0, nl));
  if (req.is_discarded() || depth(req) > 8) return 0;
  if (out.empty() || out.back() != '\n') {
    try {
      json r = answerShim(req);
      fuzz::broken("no reply to a request that decodes; in process it gets " + encode(r));
    } catch (const std::exception& e) {
      fuzz::broken(std::string("no reply to a request that decodes: answerShim threw ") + e.what());
    }
  }
  json r = decodeLine(std::string_view(out).substr(0, out.size() - 1));
  fuzz::checkWire(r);
  if (boolean(r, "fallback")) return 0;
  size_t paths = str(req, "op") == "rm" ? strs(req, "ps").size() : strs(req, "srcs").size();
  std::vector<std::string> codes = strs(r, "rs");
  if (codes.size() != paths) fuzz::broken("one code per path expected: " + out);
  for (const std::string& c : codes)
    if (!knownCode(c)) fuzz::broken("unknown code " + c);
  return 0;
}
