// A commit's replay: the helper's edit list applied onto BASE_DIR in its order, entries found by
// key, new directories made and entries moved; what it writes is in host_commit_write.cpp. The
// answers come from the guest, so nothing in them is taken on trust: kinds come from the host's
// own status of each entry, modes and times are set only through descriptors of regular files
// and directories, copies are read only through the confined opens of the scratch share, and
// the host's rules (sealed, fixed, links) are applied again.
#include "host_commit_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rpc.h"

namespace vorn {

namespace {

// The helper shows a file's sidecars (".NAME" + one of these) under the file's name.
constexpr const char* sidecarSuffixes[] = {".txt", ".summary.md", ".pdf"};

}  // namespace

// One name within a directory, as the records give it.
bool plainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.size() <= 255 && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

int statBase(const std::string& p, struct statx& sx) {
  ufd dir;
  std::string name;
  if (int err = openParent(p, dir, name)) return err;
  return statAt(dir.get(), name, sx);
}

std::string errText(int err) { return strerror(err); }

// Opens what dir/name holds when it is a regular file or a directory, without following a link
// and without blocking; anything else (a FIFO, a device) is refused before it is opened (EINVAL).
int openEntry(int dir, const std::string& name, ufd& out, struct stat& st) {
  struct statx sx;
  if (int err = statAt(dir, name, sx)) return err;
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return EINVAL;
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(sx.stx_mode) ? O_DIRECTORY : 0);
  ufd fd(::openat(dir, name.c_str(), flags));
  if (fd.get() < 0) return errno == ELOOP ? EINVAL : errno;
  if (::fstat(fd.get(), &st) < 0) return errno;
  if (st.st_ino != sx.stx_ino || (st.st_mode & S_IFMT) != (sx.stx_mode & S_IFMT)) return EAGAIN;   // swapped
  out = std::move(fd);
  return 0;
}

std::string entryErr(int err) { return err == EINVAL ? "neither a file nor a directory" : errText(err); }

// The host's rules as the helper applies them: a directory's contents are fixed when it or a
// directory above it is sealed or fixed, and an entry is sealed by its own rule or by such a
// directory. The root is neither.
bool fixedIn(const std::string& dir) {
  for (std::string d = dir; d != "/" && d != "."; d = dirOf(d)) {
    hostFlags f = rulesFor(d);
    if (f.sealed || f.fixed) return true;
  }
  return false;
}

bool guarded(const std::string& p) { return p != "/" && (rulesFor(p).sealed || fixedIn(dirOf(p))); }

std::string replay::run(const json& e, const json& t) {
  json recs = list(e, "edits"), moves = list(e, "moves");
  std::string why;
  if (loadJournal(aliases_, why)) return "the journal: " + why;
  for (const json& m : list(t, "made"))
    if (m.is_array() && m.size() >= 3 && m[2].is_string() && !m[2].get<std::string>().empty())
      madeCopies_.insert(lastName(m[2].get<std::string>()));
  for (const json& r : recs) {
    if (!r.is_object()) return "a record that is not an object";
    if (str(r, "e") == "remove") going_.insert(str(r, "k"));
  }
  for (const json& m : moves)
    if (m.is_array() && !m.empty() && m[0].is_string()) {
      going_.insert(m[0].get<std::string>());
      moving_.insert(m[0].get<std::string>());
    }

  // Directories first, then moves in the helper's order (parents before what goes into
  // them), then contents and extended attributes, removals, and last the modes and times,
  // which everything before would disturb.
  for (size_t i = 0; i < recs.size(); i++)
    if (str(recs[i], "e") == "frame" && !step(i, recs[i], [&] { return frame(recs[i]); })) return problem_;
  for (size_t i = 0; i < moves.size(); i++)
    if (!step(i, moves[i], [&] { return move(moves[i]); }, "move")) return problem_;
  for (size_t i = 0; i < recs.size(); i++) {
    std::string kind = str(recs[i], "e");
    if (kind == "create" || kind == "edit" || kind == "link" || kind == "xattrs") {
      if (!step(i, recs[i], [&] { return contents(recs[i], kind); })) return problem_;
    } else if (kind != "frame" && kind != "remove" && kind != "attrs") {
      step(i, recs[i], [] { return std::string("unknown kind of record"); });
      return problem_;
    }
  }
  for (size_t i = 0; i < recs.size(); i++)
    if (str(recs[i], "e") == "remove" && !step(i, recs[i], [&] { return remove(recs[i]); })) return problem_;
  for (size_t i = 0; i < recs.size(); i++)
    if (str(recs[i], "e") == "attrs" && !step(i, recs[i], [&] { return attrs(recs[i]); })) return problem_;
  return "";
}

template <typename Fn>
bool replay::step(size_t i, const json& rec, Fn fn, const char* what) {
  std::string why = fn();
  if (why.empty()) return true;
  std::string text = encode(rec);
  if (text.size() > 1000) text = text.substr(0, 1000) + "...";
  problem_ = std::string(what) + " " + std::to_string(i) + " " + printable(text) + ": " + printable(why);
  return false;
}

// Where the entry with key is now; 0, or ENOENT when it is nowhere.
int replay::locate(std::string key, std::string& path) {
  for (int hops = 0; hops < 64; hops++) {
    auto a = aliases_.find(key);
    if (a == aliases_.end()) break;
    key = a->second;
  }
  if (key.empty()) return ENOENT;
  if (auto it = at_.find(key); it != at_.end()) {
    struct statx sx;
    if (dry_ || (statBase(it->second, sx) == 0 && keyOf(sx) == key)) {
      path = it->second;
      return 0;
    }
  }
  std::string bin;
  path = str(hostHandle("where", {{"k", key}}, bin), "p");
  if (path.empty() || !validBasePath(path)) return ENOENT;
  at_[key] = path;
  return 0;
}

int replay::dirRef(const std::string& ref, std::string& path) {
  if (ref.starts_with("k:")) return locate(ref.substr(2), path);
  if (!ref.starts_with("t:")) return EINVAL;
  if (dry_) {
    auto it = tpath_.find(ref.substr(2));
    if (it == tpath_.end()) return ENOENT;
    path = it->second;
    return 0;
  }
  auto it = tkey_.find(ref.substr(2));
  return it == tkey_.end() ? ENOENT : locate(it->second, path);
}

// An entry found by key must stand in the directory the record says it is in, unless a move
// of this edit list took it elsewhere: a key that names something else never reaches it.
std::string replay::inFrom(const json& r, const std::string& key, const std::string& p) {
  if (moving_.contains(key)) return "";
  std::string dir;
  if (int err = dirRef(str(r, "from"), dir)) return "its directory: " + errText(err);
  if (dirOf(p) != dir) return p + ": not in the directory the record names";
  return "";
}

// The paths known below from now stand below to.
void replay::moved(const std::string& from, const std::string& to) {
  auto rebase = [&](std::string& p) {
    if (p == from) p = to;
    else if (p.starts_with(from + "/")) p = to + p.substr(from.size());
  };
  for (auto& [k, p] : at_) rebase(p);
  for (auto& [t, p] : tpath_) rebase(p);
}

// A file's sidecars follow it from fdir/fname (shown as path from) to tdir/tname (path to);
// with tdir -1 they go, as the mount shows none once their file is gone or replaced. What stood
// under a new sidecar name belonged to the name's old owner, which has left by now.
std::string replay::sidecars(int fdir, const std::string& fname, const std::string& from, int tdir,
                             const std::string& tname, const std::string& to) {
  for (const char* suffix : sidecarSuffixes) {
    std::string side = "." + fname + suffix, dest = "." + tname + suffix;
    std::string sidePath = joinPath(dirOf(from), side), destPath = joinPath(dirOf(to), dest);
    struct statx sx;
    if (side.size() > 255 || statAt(fdir, side, sx) || !S_ISREG(sx.stx_mode)) continue;
    if (tdir < 0) {
      say("remove " + sidePath);
      if (::unlinkat(fdir, side.c_str(), 0) < 0 && errno != ENOENT) return sidePath + ": " + errText(errno);
      continue;
    }
    if (dest.size() > 255) continue;
    if (statAt(tdir, dest, sx) == 0 && !S_ISREG(sx.stx_mode)) return destPath + ": something else is in the way";
    say("move " + sidePath + " -> " + destPath);
    if (::renameat(fdir, side.c_str(), tdir, dest.c_str()) < 0) return sidePath + ": " + errText(errno);
  }
  return "";
}

// What stands at path, if anything. An entry on its way out is set aside first, and then
// counts as nothing.
std::string replay::clear(const std::string& path, bool& there, struct statx& sx) {
  there = false;
  if (dry_) return "";
  int err = statBase(path, sx);
  if (err == ENOENT) return "";
  if (err) return path + ": " + errText(err);
  std::string key = keyOf(sx);
  if (!going_.contains(key)) {
    there = true;
    return "";
  }
  ufd dir;
  std::string name;
  if ((err = openParent(path, dir, name))) return path + ": " + errText(err);
  for (int n = 1;; n++) {
    std::string aside = ".vorn-aside-" + std::to_string(n) + "-" + std::to_string(::getpid());
    if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
      std::string to = joinPath(dirOf(path), aside);
      at_[key] = to;
      moved(path, to);
      if (S_ISREG(sx.stx_mode)) return sidecars(dir.get(), name, path, dir.get(), aside, to);
      return "";
    }
    if (errno != EEXIST) return path + ": can't set it aside: " + errText(errno);
  }
}

std::string replay::frame(const json& r) {
  std::string in, t = str(r, "t"), name = str(r, "name");
  if (t.empty()) return "no temporary name";
  if (!plainName(name)) return "bad name";
  if (int err = dirRef(str(r, "in"), in)) return "its directory: " + errText(err);
  std::string p = joinPath(in, name);
  if (!validBasePath(p)) return "bad name";
  if (fixedIn(in) || rulesFor(p).sealed) return p + guardedText;
  say("mkdir " + p);
  tpath_[t] = p;
  if (dry_) return "";
  bool there;
  struct statx sx;
  if (std::string why = clear(p, there, sx); !why.empty()) return why;
  if (there && !S_ISDIR(sx.stx_mode)) return p + ": something else is in the way";
  ufd dir;
  std::string n;
  if (int err = openParent(p, dir, n)) return p + ": " + errText(err);
  if (!there) {   // made by an earlier commit that stopped, or now
    if (::mkdirat(dir.get(), n.c_str(), 0700) < 0) return p + ": " + errText(errno);
    ufd d;
    struct stat st;
    if (int err = openEntry(dir.get(), n, d, st)) return p + ": " + entryErr(err);
    if (!S_ISDIR(st.st_mode) || ::fchmod(d.get(), 0755) < 0) return p + ": " + errText(S_ISDIR(st.st_mode) ? errno : ENOTDIR);
    if (int err = statAt(dir.get(), n, sx)) return p + ": " + errText(err);
  }
  std::string key = keyOf(sx);
  tkey_[t] = key;
  at_[key] = p;
  rememberKey(key, p);
  return "";
}

std::string replay::move(const json& m) {
  if (!m.is_array() || m.size() < 4 || !m[0].is_string() || !m[1].is_string() || !m[2].is_string() ||
      !m[3].is_string())
    return "not a move";
  std::string key = m[0].get<std::string>(), from, in, fromDir;
  if (int err = locate(key, from)) return "the entry: " + errText(err);
  if (from == "/") return "won't move the whole tree";
  if (int err = dirRef(m[2].get<std::string>(), in)) return "its new directory: " + errText(err);
  if (!plainName(m[3].get<std::string>())) return "bad name";
  std::string to = joinPath(in, m[3].get<std::string>());
  if (from == to) return "";   // done before
  if (int err = dirRef(m[1].get<std::string>(), fromDir)) return "its directory: " + errText(err);
  if (dirOf(from) != fromDir) return from + ": not in the directory the move names";
  if (guarded(from) || guarded(to)) return from + " -> " + to + guardedText;
  say("move " + from + " -> " + to);
  if (dry_) {
    moved(from, to);
    return "";
  }
  bool there;
  struct statx sx;
  if (std::string why = clear(to, there, sx); !why.empty()) return why;
  if (there) return to + ": something else is in the way";
  ufd fdir, tdir;
  std::string fname, tname;
  if (int err = openParent(from, fdir, fname)) return from + ": " + errText(err);
  if (int err = openParent(to, tdir, tname)) return to + ": " + errText(err);
  struct statx fx;
  if (int err = statAt(fdir.get(), fname, fx)) return from + ": " + errText(err);
  // The sidecars first: should the file's own move fail, a later commit still moves it, and
  // its sidecars stand where it is going.
  if (S_ISREG(fx.stx_mode))
    if (std::string why = sidecars(fdir.get(), fname, from, tdir.get(), tname, to); !why.empty()) return why;
  if (::renameat2(fdir.get(), fname.c_str(), tdir.get(), tname.c_str(), RENAME_NOREPLACE) < 0)
    return from + " -> " + to + ": " + errText(errno);
  moved(from, to);
  at_[key] = to;
  rememberKey(key, to);
  return "";
}

json replayAnswers(const json& e, const json& t, bool dry, const std::function<json(const json&)>& askOne) {
  json lines = json::array();
  replay r(dry, lines);
  if (std::string problem = r.run(e, t); !problem.empty()) return {{"lines", lines}, {"problem", problem}};
  r.settle(t, askOne);
  return {{"lines", lines}};
}

}  // namespace vorn
