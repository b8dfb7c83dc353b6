// One line of the channel: the lenient decoder, the field readers, and the wire form, which must
// give back the same value and be its own fixed point.
#include <cstdint>
#include <string_view>

#include "fuzz_base.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json j = decodeLine(in);
  if (j.is_discarded()) return 0;
  if (!j.is_object()) fuzz::broken("decoded a non-object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    (void)str(j, k), (void)num(j, k), (void)boolean(j, k), (void)strs(j, k), (void)list(j, k), (void)object(j, k);
    (void)attrOf(it.value());
  }
  std::string line = encode(j);
  json back = decodeLine(line);
  if (back.is_discarded() || back != j) fuzz::broken("round trip changed " + line);
  // A float -0 goes out as -0 and comes back an integer 0: the second form must be final.
  std::string again = encode(back);
  if (encode(decodeLine(again)) != again) fuzz::broken("wire form not stable: " + again);
  return 0;
}
