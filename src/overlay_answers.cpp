// Vorn's questions: the dispatcher, and the file operations Vorn runs through the overlay.
#include "overlay.h"

#include <fcntl.h>

#include <chrono>
#include <cmath>

#include "overlay_in.h"
#include "rpc.h"
#include "stats.h"

namespace vorn {

namespace {

// Numbers arrive as doubles; anything outside the range (or not a number) must not reach a cast.
uint32_t bitsOf(double v) {
  // Written as a negation so that NaN, for which every comparison is false, also gives 0. So -1
  // gives 0, 420.7 gives 420 and 1e12 gives UINT32_MAX.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

json failed(int err) { return {{"err", errName(err)}}; }

json statResult(const struct stat& st, uint32_t type) {
  // Seconds and nanoseconds become one number: 5 s and 500000000 ns give 5.5. The mask drops the
  // file-type bits, so a st_mode of 0100644 is sent as 0644.
  return {{"kind", kindName(kindOf(type))},
          {"size", static_cast<uint64_t>(st.st_size)},
          {"mtime", static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9},
          {"mode", static_cast<uint32_t>(st.st_mode & 07777)}};
}

json walkResult(const json& q) {
  std::vector<std::string> paths, kept;
  // On an error the paths gathered so far are dropped and only the error is sent.
  if (int err = walk(str(q, "p"), boolean(q, "files"), boolean(q, "frames"), boolean(q, "units"), paths, kept))
    return failed(err);
  json r = json::object();
  // An empty list goes out as null, not as [].
  r["paths"] = paths.empty() ? json(nullptr) : json(std::move(paths));
  r["kept"] = kept.empty() ? json(nullptr) : json(std::move(kept));
  return r;
}

json resolveAll(const json& q) {
  json r = json::array();
  // Each element gives exactly one result, in order, so the asker can match them by position; one
  // that is not a string is resolved as an empty path rather than skipped.
  for (const json& p : list(q, "paths")) r.push_back(resolve(p.is_string() ? p.get<std::string>() : std::string()));
  return {{"r", std::move(r)}};
}

json route(const std::string& kind, const json& q) {
  if (kind == "op") return answerOp(object(q, "req"));
  if (kind == "batch") return answerBatch(list(q, "ops"));
  if (kind == "walk") return walkResult(q);
  if (kind == "table") return table();
  if (kind == "edits") return edits();
  if (kind == "resolve") return resolveAll(q);
  if (kind == "reset") {
    reset();
    return json::object();
  }
  if (kind == "stats") return {{"stats", takeStats(boolean(q, "reset"))}};
  if (kind == "profile") return {{"path", profileFor(num(q, "s"))}};
  // A kind not listed above is answered with an error object, not an exception.
  return failed(EINVAL);
}

}  // namespace

json answer(const json& q) {
  std::string kind = str(q, "q");
  // Counted before routing, so unknown kinds show up in the counters too.
  count("q." + kind);
  auto start = std::chrono::steady_clock::now();
  if (auto it = q.find("req"); it != q.end() && it->is_object()) count("q.op." + str(*it, "op"));
  json r = route(kind, q);
  // The cast cuts to whole milliseconds: a question that took 1.9 ms is counted as 1, one under a
  // millisecond as 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  count("ms.q." + kind, static_cast<int64_t>(ms.count()));
  return r;
}

json answerOp(const json& req) {
  // A failed operation adds nothing to set, so the flush after it has nothing to send.
  touchSet set;
  json r = answerOpInto(req, set);
  set.flush();
  return r;
}

json answerBatch(const json& ops) {
  touchSet set;
  json failures = json::array();
  if (ops.is_array()) {
    // A failure does not stop the batch; later operations still run and earlier ones stay done. If
    // only the second of three fails, the answer holds one pair with index 1.
    for (size_t i = 0; i < ops.size(); i++) {
      const json& op = ops[i];
      json r = answerOpInto(op.is_object() ? op : json::object(), set);
      if (auto it = r.find("err"); it != r.end()) failures.push_back(json::array({i, *it}));
    }
  }
  // One flush for the whole batch, so a directory touched by many operations is invalidated once.
  set.flush();
  return {{"failed", std::move(failures)}};
}

json answerOpInto(const json& req, touchSet& set) {
  static const json none = json::object();
  // none is static because rq is a reference: it needs an object that outlives this statement when
  // req is not one.
  const json& rq = req.is_object() ? req : none;
  std::string op = str(rq, "op");
  std::string p = str(rq, "p");
  if (op == "list") {
    dirEntries ents;
    if (int err = list(p, ents)) return failed(err);
    json out = json::array();
    for (const dirEntry& e : ents) out.push_back({{"n", e.name}, {"kind", kindName(kindOf(e.type))}});
    return {{"entries", std::move(out)}};
  }
  if (op == "stat") {
    struct stat st{};
    uint32_t type = 0;
    if (int err = attr(p, st, type)) return failed(err);
    // When attr leaves type at 0, the file-type bits are taken from st_mode instead.
    return statResult(st, type ? type : st.st_mode);
  }
  if (op == "mkdir") {
    // Permission bits only, as the kernel's mkdir passes them.
    if (int err = mkdir(p, bitsOf(num(rq, "mode")) & 07777)) return failed(err);
    set.add({dirPart(p)}, {p});   // the kernel may hold the name as absent
    return json::object();
  }
  if (op == "rmdir" || op == "unlink") {
    // One call serves both operations; the flag tells remove whether a directory is meant.
    if (int err = remove(p, op == "rmdir")) return failed(err);
    set.add({dirPart(p)}, {p});
    return json::object();
  }
  if (op == "rename") {
    std::string from = str(rq, "from"), to = str(rq, "to");
    if (int err = rename(from, to, bitsOf(num(rq, "flags")))) return failed(err);
    // Both ends are invalidated: the old name no longer shows what it did, and the new one may be
    // cached as absent or as the entry it replaced.
    set.add({dirPart(from), dirPart(to)}, {from, to});
    return json::object();
  }
  if (op == "getxattr") {
    std::string value;
    if (int err = getxattr(p, str(rq, "name"), value)) return failed(err);
    return {{"value", std::move(value)}};
  }
  if (op == "setxattr") {
    // Nothing goes into set for attributes; only mkdir, rmdir, unlink and rename add to it.
    if (int err = setxattr(p, str(rq, "name"), str(rq, "value"))) return failed(err);
    return json::object();
  }
  if (op == "listxattr") {
    std::vector<std::string> names;
    if (int err = listxattr(p, names)) return failed(err);
    return {{"names", names.empty() ? json(nullptr) : json(std::move(names))}};
  }
  if (op == "removexattr") {
    if (int err = removexattr(p, str(rq, "name"))) return failed(err);
    return json::object();
  }
  // An unknown operation fails without touching the tree, and in a batch it is listed like any
  // other failure.
  return failed(ENOTSUP);
}

}  // namespace vorn
