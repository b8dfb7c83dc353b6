#pragma once
// What commit and gc share: the questions they ask the helper, the local files its answers
// name, the scratch sweep, and the journal of keys replaced by a commit that did not finish.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host.h"

namespace vorn {

extern std::mutex commitMu;   // one commit or gc at a time

// The helper's answer object, or {"err": why}.
json askHelper(const json& q, double timeout);
std::string lastName(const std::string& p);
// The local files (by name) a table and an edit list name; clones named there need no keeping.
std::unordered_set<std::string> namedIn(const json& t, const json& e);
// Removes the scratch files that back nothing: {"files", "bytes", "kept"} or {"err"}.
json collect(double timeout);
void printScratch(const json& c);

// The journal: old key -> key of the file that took its contents. 0, or a problem.
[[nodiscard]] int loadJournal(std::unordered_map<std::string, std::string>& out, std::string& problem);
[[nodiscard]] int journalKey(const std::string& oldKey, const std::string& now);
void clearJournal();
std::string journalPath();

// An edit list and table replayed onto BASE_DIR (dry: only said), without the reset that a
// commit ends with; askOne answers the "op" questions asked of new files. {"lines"}, with
// "problem" when it stopped.
json replayAnswers(const json& e, const json& t, bool dry, const std::function<json(const json&)>& askOne);

}  // namespace vorn
