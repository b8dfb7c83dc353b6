#pragma once
// vorn-host: a development stand-in for Vorn that serves a local directory as the base tree.
// Base paths in requests are absolute ("/" is BASE_DIR itself) and are resolved one component
// at a time below BASE_DIR without following any symbolic link, so nothing a helper names can
// reach outside it.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base.h"
#include "rpc.h"

namespace vorn {

using json = nlohmann::json;

struct hostConfig {
  std::string base;        // BASE_DIR, absolute and without symbolic links
  std::string socket = "/run/vorn.sock";
  std::string scratch = "/scratch";
  std::string control = "/run/vorn-host.sock";
  std::string rules;       // rules file, "" for none
  std::string state;       // commit's own state, out of the guest's reach (absolute once serving)
  int64_t bareEvery = 0;   // every Nth listing entry goes out bare; 0 for none
  int64_t delayUs = 0;     // added to every reply
  bool links = true;       // "state" reply
  bool complete = true;    // "state" reply: a name a listing lacks is absent
  bool direct = true;      // "state" reply: backing paths open as they stand
  bool ids = true;         // inode numbers, owners and change times in attributes
  bool watch = true;       // inotify watch of BASE_DIR
  bool reclaim = true;     // gc by itself, every so often and when the scratch share runs low
  std::string faults;      // -fault: KIND=ACTION[:ARG],...; "" for a well-behaved host
};
extern hostConfig hostCfg;   // set once before any thread starts

// Protection rules: glob patterns naming sealed, fixed and package entries.
struct hostFlags {
  bool sealed = false, fixed = false, pkg = false;
};
[[nodiscard]] int loadRules(const std::string& path, std::string& problem);   // 0 or errno
hostFlags rulesFor(std::string_view path);
bool anyRule(bool sealed);   // any sealed (or any at all) pattern exists

// Confined access to BASE_DIR.
[[nodiscard]] int openBase();   // opens BASE_DIR once at start-up
bool validBasePath(std::string_view path);
// The directory holding the last component of path, and that component ("." for "/").
[[nodiscard]] int openParent(std::string_view path, ufd& dir, std::string& name);
[[nodiscard]] int openBaseDir(std::string_view path, ufd& dir);   // readable directory descriptor
[[nodiscard]] int statAt(int dir, const std::string& name, struct statx& sx);   // no following
std::string keyOf(const struct statx& sx);
attr attrFrom(std::string_view path, const struct statx& sx);   // flags from the rules
json attrJson(const attr& a);
std::string backingOf(std::string_view path);

// Confined access to the scratch share, which the guest writes too: paths are relative to it
// ("a/b", no "", "." or ".." component), resolved below it without following any link, and
// opened without blocking, so nothing planted there leads outside or hangs the host.
[[nodiscard]] int openScratch();   // opens the share once at start-up
bool validRelPath(std::string_view rel);
// Opens rel with flags (O_CREAT|O_EXCL to make a file); hands back only a regular file, or a
// directory with O_DIRECTORY (EINVAL for anything else). O_PATH opens are not checked.
[[nodiscard]] int scratchOpen(std::string_view rel, int flags, ufd& out, mode_t mode = 0600);
// The directory holding rel's last component (for *at calls), and that component.
[[nodiscard]] int scratchParent(std::string_view rel, ufd& dir, std::string& name);
// Makes the missing directories of rel (mkdirat) and opens the last with O_PATH; ENOTDIR where
// something other than a directory stands in the way.
[[nodiscard]] int scratchDirs(std::string_view rel, ufd& dir);
// A name from the guest as it may be shown on a terminal: control bytes and backslashes
// escaped (\x1b, \\); other bytes, UTF-8 included, as they are.
std::string printable(std::string_view name);
// The rest of fd's contents, at most cap bytes (EFBIG beyond).
[[nodiscard]] int readAll(int fd, size_t cap, std::string& out);

// Injected faults, by request kind ("*" for every kind but subscribe and answer).
enum class faultAction { none, delay, drop, error, garbage, truncate, hang };
struct fault {
  faultAction action = faultAction::none;
  int64_t us = 0;    // delay
  std::string err;   // error: the name replied
};
[[nodiscard]] int loadFaults(const std::string& list, std::string& problem);   // 0 or EINVAL
fault faultFor(std::string_view op);
// Gives every field but the framing a value of the wrong type and scrambles the attachment.
void garble(json& r, std::string& bin);

// Request handlers: the reply object (with "err" on failure) and, for listings, the attachment.
json hostHandle(const std::string& op, const json& req, std::string& bin);
void rememberKey(const std::string& key, const std::string& path);

// Connections and pushes.
[[nodiscard]] int listenUnix(const std::string& path, int& fd, std::string& problem);
void serveHelpers(int lfd);    // accepts helper connections for ever
void serveControl(int lfd);    // accepts control connections for ever
void pushAll(const json& m);   // to every subscribed helper
int helperCount();
// Pushes the question to the newest helper and waits (timeout 0: for ever): {"r": answer} or
// {"err": why}.
json askNewest(const json& q, double timeout);

// The inotify watch of BASE_DIR; pushes "inval" by itself.
void startWatch();
// Watches dir (a base path; fd, if given, its open descriptor) and each directory above it that
// is not watched yet. Called before anything in dir is read for a helper, so that a change to
// what it was told is pushed.
void watchUpTo(const std::string& dir, int fd = -1);
// Watches every directory of BASE_DIR, once; quietToken is 0 until then.
void watchAll();
// A token that stays the same only while the watch covers all of BASE_DIR and has seen no
// change, queued or taken; 0 when it can't tell (no watch, events pending or being taken).
uint64_t quietToken();
// While held (calls nest), changes are gathered but not pushed; releasing pushes them.
void holdWatch(bool on);

// The control socket's client side: one request, its reply in r; 0, or 1 with a message printed.
int controlCall(const std::string& path, const json& req, json& r);
// vorn-host ask and diff; usage is printed on bad usage.
int askMain(int argc, char** argv, const char* usage);
// The flags of a command that talks to a running host: -control, the given ones, -timeout; no
// arguments may follow. -1 to go on, else the exit code.
int clientFlags(const char* cmd, int argc, char** argv, const char* usage, std::string& control, int64_t& timeout,
                const std::vector<flagDef>& more = {});
int diffMain(int argc, char** argv, const char* usage);

// Commit (the edit list replayed onto BASE_DIR, then a reset) and gc (scratch files that back
// nothing removed), run inside serve one at a time; their control replies.
json controlCommit(const json& req);
json controlGc(const json& req);
// Runs gc on its own while a helper is connected: every ten minutes, and within a quarter of a
// second once less than a quarter of the scratch share is free (then at most once a second).
void startReclaim();
void noteClone(const std::string& path);   // a clone handed out, kept until an answer names it
int commitMain(int argc, char** argv, const char* usage);
int gcMain(int argc, char** argv, const char* usage);

// Built-in tools behind "command".
json runCommand(const json& req);

}  // namespace vorn
