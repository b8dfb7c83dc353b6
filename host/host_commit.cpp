// vorn-host commit: the helper's edit list replayed onto BASE_DIR, then, when nothing changed in
// the overlay meanwhile, the overlay reset and the scratch share swept. The replay itself is in
// host_commit_replay.cpp and host_commit_write.cpp.
#include "host_commit_in.h"

#include <cstdint>
#include <cstdio>
#include <tuple>

#include "rpc.h"

namespace vorn {

namespace {

// Whether the scratch file rel still is as it was when it was read.
bool unchanged(const std::string& rel, const std::tuple<int64_t, int64_t, int64_t>& seen) {
  ufd dir;
  std::string name;
  struct statx sx;
  if (scratchParent(rel, dir, name) || statAt(dir.get(), name, sx) || !S_ISREG(sx.stx_mode)) return false;
  return seen == std::tuple<int64_t, int64_t, int64_t>{static_cast<int64_t>(sx.stx_size),
                                                       sx.stx_mtime.tv_sec * 1000000000LL + sx.stx_mtime.tv_nsec,
                                                       sx.stx_ctime.tv_sec * 1000000000LL + sx.stx_ctime.tv_nsec};
}

json commit(bool dry, double timeout) {
  json lines = json::array();
  json e = askHelper({{"q", "edits"}}, timeout);
  if (!str(e, "err").empty()) return {{"err", "edits: " + str(e, "err")}};
  json t = askHelper({{"q", "table"}}, timeout);
  if (!str(t, "err").empty()) return {{"err", "table: " + str(t, "err")}};
  namedIn(t, e);
  replay r(dry, lines);
  auto opOn = [&](const json& req) { return askHelper({{"q", "op"}, {"req", req}}, timeout); };
  if (std::string problem = r.run(e, t); !problem.empty()) return {{"lines", lines}, {"problem", problem}};
  r.settle(t, opOn);
  if (dry) return {{"lines", lines}};

  // Whatever changed in the overlay meanwhile would be lost by the reset: a changed edit list,
  // or a local file written since it was copied.
  json again = askHelper({{"q", "edits"}}, timeout);
  bool changed = again != e;
  for (auto& [rel, seen] : r.copiesRead())
    if (!unchanged(rel, seen)) changed = true;
  if (changed)
    return {{"lines", lines},
            {"problem", "the overlay changed while the commit ran; it was not reset: commit again"}};
  json reset = askHelper({{"q", "reset"}}, timeout);
  if (!str(reset, "err").empty()) return {{"lines", lines}, {"problem", "reset: " + str(reset, "err")}};
  clearJournal();
  json c = collect(timeout);
  if (!str(c, "err").empty()) return {{"lines", lines}, {"problem", "cleaning the scratch share: " + str(c, "err")}};
  return {{"lines", lines}, {"scratch", c}};
}

}  // namespace

json controlCommit(const json& req) {
  std::lock_guard lk(commitMu);
  double timeout = num(req, "timeout");
  if (boolean(req, "dry")) return commit(true, timeout);
  // The watch would echo every step back to the helper mid-replay; what it saw goes out after.
  holdWatch(true);
  json r = commit(false, timeout);
  holdWatch(false);
  return r;
}

int commitMain(int argc, char** argv, const char* usage) {
  std::string control = "/run/vorn-host.sock";
  int64_t timeout = 60;
  bool dry = false;
  std::vector<flagDef> more = {{"dry-run", "print what would be done, change nothing", nullptr, nullptr, &dry}};
  if (int code = clientFlags("commit", argc, argv, usage, control, timeout, more); code >= 0) return code;
  json r;
  if (int code = controlCall(control, {{"op", "commit"}, {"dry", dry}, {"timeout", timeout}}, r)) return code;
  for (const json& l : list(r, "lines"))
    if (l.is_string()) printf("%s\n", l.get_ref<const std::string&>().c_str());
  if (std::string problem = str(r, "problem"); !problem.empty()) {
    fflush(stdout);
    fprintf(stderr, "vorn-host: commit stopped at %s\n", problem.c_str());
    return 1;
  }
  if (dry) printf("dry run: nothing changed\n");
  else printScratch(object(r, "scratch"));
  return 0;
}

}  // namespace vorn
