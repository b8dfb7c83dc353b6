#pragma once
// The tool proxy's pieces that stand apart from its socket, for the entry and the tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace vorn {

extern const std::unordered_set<std::string> toolNames;

// The tool proxy's reading of Vorn's stream, apart from the socket: bytes go in as they arrive
// and replies come out; attachments are passed over, pushes and other ids dropped.
class replyStream {
 public:
  void feed(std::string_view bytes);
  // 1 with reply set once the reply for id is in, 0 while more bytes are needed, -1 when the
  // stream can no longer be framed.
  int next(uint64_t id, nlohmann::json& reply);

 private:
  std::string buf_;
  size_t pos_ = 0;      // start of the unread bytes in buf_
  uint64_t skip_ = 0;   // attachment bytes still to pass over
};
// The code the system reports for a reply's "exit": the low 8 bits of the whole number.
int exitCode(double v);
bool climbs(std::string_view path);   // whether the path has a ".." component

}  // namespace vorn
