// Injected faults: what goes wrong with the replies to each kind of request, for testing the
// helper against a host that misbehaves.
#include "host.h"

#include <cerrno>
#include <map>

#include "rpc.h"

namespace vorn {

namespace {

std::map<std::string, fault, std::less<>> faults;   // set once before any thread starts

bool parseOne(std::string_view item, std::string& problem) {
  size_t eq = item.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    problem = "fault \"" + std::string(item) + "\": want KIND=ACTION[:ARG]";
    return false;
  }
  std::string kind(item.substr(0, eq));
  std::string_view action = item.substr(eq + 1), arg;
  bool hasArg = false;
  if (size_t colon = action.find(':'); colon != std::string_view::npos) {
    arg = action.substr(colon + 1);
    action = action.substr(0, colon);
    hasArg = true;
  }
  fault f;
  if (action == "delay") {
    f.action = faultAction::delay;
    char* end = nullptr;
    std::string a(arg);
    long long us = std::strtoll(a.c_str(), &end, 10);
    if (!hasArg || a.empty() || *end || us < 0) {
      problem = "fault \"" + std::string(item) + "\": delay wants microseconds";
      return false;
    }
    f.us = us;
  } else if (action == "error") {
    f.action = faultAction::error;
    f.err = hasArg && !arg.empty() ? std::string(arg) : "EIO";
  } else if (action == "drop") {
    f.action = faultAction::drop;
  } else if (action == "garbage") {
    f.action = faultAction::garbage;
  } else if (action == "truncate") {
    f.action = faultAction::truncate;
  } else if (action == "hang") {
    f.action = faultAction::hang;
  } else {
    problem = "fault \"" + std::string(item) + "\": unknown action (delay, drop, error, garbage, truncate, hang)";
    return false;
  }
  if (hasArg && f.action != faultAction::delay && f.action != faultAction::error) {
    problem = "fault \"" + std::string(item) + "\": this action takes no argument";
    return false;
  }
  faults[kind] = f;
  return true;
}

// A value of another type than v, so that every reader of the field sees the wrong type.
json wrongType(const json& v) {
  if (v.is_string()) return 12345;
  if (v.is_number()) return "not a number";
  if (v.is_boolean()) return "yes";
  if (v.is_array()) return json{{"x", 1}};
  if (v.is_object()) return json::array({1, "a", nullptr});
  return json::array();
}

}  // namespace

int loadFaults(const std::string& list, std::string& problem) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string_view item = std::string_view(list).substr(i, j - i);
    if (!item.empty() && !parseOne(item, problem)) return EINVAL;
    i = j + 1;
  }
  return 0;
}

fault faultFor(std::string_view op) {
  if (faults.empty()) return {};
  if (auto it = faults.find(op); it != faults.end()) return it->second;
  // The channel's own bookkeeping stays sound under "*": a helper must be able to start.
  if (op == "subscribe" || op == "answer") return {};
  if (auto it = faults.find("*"); it != faults.end()) return it->second;
  return {};
}

void garble(json& r, std::string& bin) {
  if (!r.is_object()) return;
  for (auto& [k, v] : r.items()) {
    // The framing stays: without it no later reply on the connection could be read.
    if (k == "id" || k == "bin" || k == "multi") continue;
    v = wrongType(v);
  }
  r["unexpected"] = json{{"nested", json::array({nullptr})}};
  for (size_t i = 0; i < bin.size(); i++) bin[i] = static_cast<char>(bin[i] ^ (0x5a + i * 31));
}

}  // namespace vorn
