#include "stats.h"

#include <malloc.h>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace vorn {

namespace {

struct nameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct counterTable {
  std::mutex mu;
  std::unordered_map<std::string, int64_t, nameHash, std::equal_to<>> values;   // under mu
};
struct exampleTable {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::string>, nameHash, std::equal_to<>> values;   // under mu
};

counterTable& counters() {
  static auto* t = new counterTable;   // never destroyed: threads count until _exit
  return *t;
}
exampleTable& examples() {
  static auto* t = new exampleTable;
  return *t;
}

}  // namespace

// Names may carry what Vorn sends (a question's kind): past these bounds a new name is counted
// as dropped, so a stream of made-up names costs no memory.
constexpr size_t maxCounters = 4096;
constexpr size_t maxName = 200;

void count(std::string_view name, int64_t amount) {
  counterTable& c = counters();
  std::lock_guard lk(c.mu);
  auto it = c.values.find(name);
  if (it == c.values.end()) {
    if (name.size() > maxName || c.values.size() >= maxCounters) name = "stats.dropped";
    it = c.values.try_emplace(std::string(name), 0).first;
  }
  it->second += amount;
}

void example(std::string_view key, std::string_view text) {
  exampleTable& e = examples();
  std::lock_guard lk(e.mu);
  auto it = e.values.find(key);
  if (it == e.values.end()) it = e.values.emplace(std::string(key), std::vector<std::string>()).first;
  if (it->second.size() < 4) it->second.emplace_back(text);
}

nlohmann::json takeStats(bool reset) {
  // It walks every free block, which takes long on a large heap: not under the lock that every
  // request takes to count itself.
  struct mallinfo2 mi = ::mallinfo2();
  counterTable& c = counters();
  std::lock_guard lk(c.mu);
  c.values["mem.heap.mb"] = static_cast<int64_t>(mi.uordblks + mi.hblkhd) >> 20;
  c.values["mem.sys.mb"] = static_cast<int64_t>(mi.arena + mi.hblkhd) >> 20;
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, v] : c.values) out[name] = v;
  {
    exampleTable& e = examples();
    std::lock_guard elk(e.mu);
    for (auto& [key, texts] : e.values) out["ex." + key] = texts;
    if (reset) e.values.clear();
  }
  if (reset) c.values.clear();
  return out;
}

}  // namespace vorn
