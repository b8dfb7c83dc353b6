#pragma once
// The rm and mv shims: a personality that has the mount helper do whole removals and moves
// inside the mounted tree as overlay changes, one request per command, and the helper's
// server for them. Whatever the shim cannot serve, the system's own tool does instead.
//
// The overlay socket carries one exchange per connection, each a JSON object on one line:
//   request  {"op": "rm", "ps": [paths], "r": recursive}
//            {"op": "mv", "srcs": [paths], "backup": numbered, "dir": target directory}
//            {"op": "mv", "srcs": [path], "backup": numbered, "dest": target path}
//   reply    {"fallback": true}   the helper declines; the shim runs the system tool
//            {"rs": [codes]}      one result code per path, in request order
// Paths are overlay paths ("/" the root of the mounted tree). A result code is "" for done, an
// error name, or for mv "SAME" (the same file) and "TO:" + an error name (the destination's).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {

struct touchSet;

inline constexpr const char* overlaySocket = "/run/vorn-overlay.sock";
inline constexpr std::string_view vornMount = "/vorn";   // where the shims expect the mounted tree

// ---- The shim personality. ----

// Serves the command or runs the system tool; never returns. VORN_SHIM=0 turns shims off.
[[noreturn]] void shim(std::string_view tool, const std::vector<std::string>& args);
// Replaces the process with /usr/bin/TOOL (else /bin/TOOL) and the same arguments.
[[noreturn]] void gnu(std::string_view tool, const std::vector<std::string>& args);
// Serve the command and exit; false (nothing printed) asks for the system tool.
bool shimRm(const std::vector<std::string>& args);
bool shimMv(const std::vector<std::string>& args);
// One exchange over the overlay socket; false on any failure. No time limit.
bool ask(const nlohmann::json& req, nlohmann::json& reply);
// ask, then one code per path; false when the helper declines or the reply doesn't fit.
bool results(const nlohmann::json& req, size_t n, std::vector<std::string>& codes);
// The overlay path of a command-line path inside the mounted tree; false when it isn't one.
bool vornPath(std::string_view arg, std::string_view cwd, std::string& out);
bool plainName(std::string_view text);     // non-empty, no control character
std::string shimCwd();                     // the working directory, else $PWD
std::string gnuQuote(std::string_view text);
std::string ops2(const std::vector<std::string>& args);   // the last operand of an mv command line

// ---- The server, in mount mode. ----

// Listens at path (mode 0666) and serves each connection on a task of its own; returns when
// the socket can't be made or fails for good.
void serveShims(const std::string& path = overlaySocket);
// The reply to one decoded request; each overlay operation takes overlay.mu by itself.
nlohmann::json answerShim(const nlohmann::json& req);
// Whether a directory on the way to any of the paths is a symbolic link, which the overlay
// never follows and the system tools do.
bool linkOnTheWay(const std::vector<std::string>& paths);
bool isDir(const std::string& path);
[[nodiscard]] int removeShim(const std::string& path, bool recursive, touchSet& ts);
// One result code per source. A non-empty dir moves each source into it under its own name;
// otherwise the single source moves to dest.
std::vector<std::string> moveShim(const std::vector<std::string>& srcs, const std::string& dir,
                                  const std::string& dest, bool backup, touchSet& ts);

}  // namespace vorn
