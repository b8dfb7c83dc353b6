// Vorn's pushes and questions, answered in process by the overlay over a small base tree that a
// host double serves on a real channel. Each input starts from the untouched tree. A question's
// answer must be an object that survives the wire form, and no exception may leave it.
#include <cstdint>
#include <string_view>

#include "fuzz_base.h"
#include "nodes.h"
#include "overlay.h"

using namespace vorn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::startBase();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json q = decodeLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (q.is_discarded()) return 0;
  fuzz::resetBase();
  std::string kind = str(q, "push");
  if (kind == "inval") {
    msg m;
    m.j = q;
    push(kind, std::move(m));
    return 0;
  }
  // A profile records for as long as asked, on a signal of its own: timing, not parsing.
  if (str(q, "q") == "profile") return 0;
  fuzz::checkWire(answer(q));
  return 0;
}
