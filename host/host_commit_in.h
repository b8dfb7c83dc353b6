#pragma once
// What commit and gc share: the questions they ask the helper, the local files its answers
// name, the scratch sweep, and the journal of keys replaced by a commit that did not finish;
// and the replay, which commit's files share.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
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

// The replay's checks and file-system helpers (host_commit_replay.cpp).
bool plainName(const std::string& n);
int statBase(const std::string& p, struct statx& sx);
std::string errText(int err);
int openEntry(int dir, const std::string& name, ufd& out, struct stat& st);
std::string entryErr(int err);
bool fixedIn(const std::string& dir);
bool guarded(const std::string& p);

const char* const guardedText = ": protected by the host's rules";

// One replay of an edit list. Entries are found by key wherever they are now; new directories
// by the key they got when made. Entries in the way of a new name that are themselves on their
// way out (moved later, or removed) are set aside under a hidden name beside it.
class replay {
 public:
  replay(bool dry, json& lines) : dry_(dry), lines_(lines) {}

  // "" when every record applied, else what stopped it.
  std::string run(const json& e, const json& t);

  // New files and links as the mount shows them, for the times, modes and extended attributes
  // the records do not carry. Only what this replay made is touched, and only as it finds it:
  // the table's word for a kind counts for nothing.
  void settle(const json& t, const std::function<json(const json&)>& askOne);

  // Each local file read (relative to the share), with what told it apart when it was read.
  const std::map<std::string, std::tuple<int64_t, int64_t, int64_t>>& copiesRead() const { return copies_; }

 private:
  template <typename Fn>
  bool step(size_t i, const json& rec, Fn fn, const char* what = "record");

  void say(const std::string& line) { lines_.push_back(printable(line)); }

  // Finding entries and places, new directories, moves (host_commit_replay.cpp).
  int locate(std::string key, std::string& path);
  int dirRef(const std::string& ref, std::string& path);
  std::string inFrom(const json& r, const std::string& key, const std::string& p);
  void moved(const std::string& from, const std::string& to);
  std::string sidecars(int fdir, const std::string& fname, const std::string& from, int tdir, const std::string& tname,
                       const std::string& to);
  std::string clear(const std::string& path, bool& there, struct statx& sx);
  std::string frame(const json& r);
  std::string move(const json& m);

  // What is written (host_commit_write.cpp).
  std::string install(const std::string& p, const std::string& rel, const uint32_t* mode, bool inherit, bool replace,
                      const std::string& oldKey);
  std::string contents(const json& r, const std::string& kind);
  std::string put(const json& r, const std::string& kind, const std::string& p, const std::string& rel, bool there,
                  struct statx& sx);
  int subject(const json& r, std::string& p);
  std::string xattrs(const json& r);
  std::string remove(const json& r);
  std::string attrs(const json& r);

  bool dry_;
  json& lines_;
  std::string problem_;
  std::unordered_map<std::string, std::string> at_;        // key -> path, as last seen or made
  std::unordered_map<std::string, std::string> aliases_;   // old key -> key of its new contents
  std::unordered_map<std::string, std::string> tkey_;      // temporary name -> key of the directory
  std::unordered_map<std::string, std::string> tpath_;     // temporary name -> path (for a dry run)
  std::unordered_map<std::string, std::string> made_;      // path -> key of each file or link made
  std::unordered_set<std::string> going_;                  // keys of entries moved or removed
  std::unordered_set<std::string> moving_;                 // keys of entries moved
  std::unordered_set<std::string> madeCopies_;             // names of local files of new files
  std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> copies_;   // size, mtime, ctime in ns
};

}  // namespace vorn
