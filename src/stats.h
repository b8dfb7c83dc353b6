#pragma once
// Counters, examples and the CPU profile that Vorn reads back.
// Lock order: counters.mu before examples.mu; the channel's mu comes before both.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

void count(std::string_view name, int64_t amount = 1);
void example(std::string_view key, std::string_view text);   // keeps the first 4 per key
// Every counter (with "mem.heap.mb" and "mem.sys.mb" set now) and every example list under
// "ex." + key; reset empties both tables afterwards.
nlohmann::json takeStats(bool reset);
// Starts a CPU profile of the whole process for that long into scratch + "/helper.prof" and
// gives the path at once; "" when the file can't be made or a profile is already running.
std::string profileFor(double seconds);

}  // namespace vorn
