// vorn-host: serve, ask, diff, inval, commit and gc.
#include "host.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rpc.h"
#include "vorn_version.h"

namespace vorn {

namespace {

// Picks a subcommand from the first argument and returns its exit status. The serve path fills
// hostCfg from flags, resolves and opens the base tree, then loads faults and rules and prepares
// the scratch and state directories. Only after that does it block the stop signals, bind both
// sockets and start its detached threads, while the main thread waits for a signal to clean up.
// The inval path instead builds one JSON request and sends it to a running host's control socket.
constexpr const char* usageText =
    "usage: vorn-host serve BASE_DIR [-socket PATH] [-scratch PATH] [-control PATH] [-rules PATH]\n"
    "                 [-bare-every N] [-delay MICROSECONDS] [-links=BOOL] [-watch=BOOL]\n"
    "                 [-fault KIND=ACTION[:ARG],...] [-state DIR]\n"
    "       vorn-host ask [-control PATH] [-timeout SECONDS] [-pretty] QUESTION-JSON | Q [ARG...]\n"
    "       vorn-host diff [-control PATH] [-timeout SECONDS]\n"
    "       vorn-host commit [-control PATH] [-timeout SECONDS] [-dry-run]\n"
    "       vorn-host gc [-control PATH] [-timeout SECONDS]\n"
    "       vorn-host inval [-control PATH] paths|entries PATH... | reset\n"
    "       vorn-host -version\n";

}  // namespace


namespace {

// Results are ignored because a directory that already exists is fine; a real failure surfaces
// when the caller next uses the path. For /run/a/b it tries /run, /run/a and /run/a/b.
void mkdirs(const std::string& path) {
  // Starting at 1 skips the leading slash, which would give an empty name.
  for (size_t i = 1; i < path.size(); i++)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  ::mkdir(path.c_str(), 0755);
}

// "/run/vorn.sock" gives "/run". Both "/x" and a name without a slash give "/", so a caller that
// cares about relative paths must test for the slash first.
std::string parentOf(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos || i == 0 ? std::string("/") : p.substr(0, i);
}

// Returns 2 for a bad command line or setting and 1 when a path, rules file or socket can't be
// used. A host that starts does not return: it leaves through _exit.
int serveMain(int argc, char** argv) {
  hostConfig& c = hostCfg;
  // The pointer's position tells the value's type: text third, number fourth, boolean fifth.
  std::vector<flagDef> flags = {
      {"bare-every", "leave every Nth listing entry without attributes (0: none)", nullptr, &c.bareEvery},
      {"complete", "tell the helper that a name a listing lacks is absent, so it asks no \"stat\" (default true)",
       nullptr, nullptr, &c.complete},
      {"control", "control socket for ask and inval (default \"/run/vorn-host.sock\")", &c.control},
      {"delay", "microseconds added to every reply", nullptr, &c.delayUs},
      {"direct", "tell the helper that listed backing paths open as they stand, so it asks no \"open\" (default true)",
       nullptr, nullptr, &c.direct},
      {"fault", "misbehave on purpose: KIND=ACTION[:ARG],... (delay:US, drop, error[:NAME], garbage, truncate, hang)",
       &c.faults},
      {"ids", "tell the base's own inode numbers, owners and change times (default true)", nullptr, nullptr,
       &c.ids},
      {"links", "let the helper make symbolic links (default true)", nullptr, nullptr, &c.links},
      {"reclaim", "remove scratch files that back nothing by itself, as gc does (default true)", nullptr, nullptr,
       &c.reclaim},
      {"rules", "rules file naming sealed, fixed and package entries", &c.rules},
      {"scratch", "the scratch share (default \"/scratch\")", &c.scratch},
      {"socket", "the socket helpers connect to (default \"/run/vorn.sock\")", &c.socket},
      {"state", "directory for commit's own state, outside the scratch share (default: the control socket's)",
       &c.state},
      {"watch", "push invalidations for changes under BASE_DIR (default true)", nullptr, nullptr, &c.watch},
  };
  int i = 2;
  // A negative code means stop with success, so it becomes exit status 0.
  if (int code = parseFlags(flags, "serve", argc, argv, i)) return code < 0 ? 0 : code;
  if (i >= argc) {
    fputs(usageText, stderr);
    return 2;
  }
  std::string base = argv[i++];
  // Flags may also follow BASE_DIR, as the usage text shows, hence a second pass.
  if (int code = parseFlags(flags, "serve", argc, argv, i)) return code < 0 ? 0 : code;
  if (i < argc) {
    fprintf(stderr, "vorn-host: unexpected argument %s\n", argv[i]);
    fputs(usageText, stderr);
    return 2;
  }
  char real[PATH_MAX];
  if (!::realpath(base.c_str(), real)) {
    fprintf(stderr, "vorn-host: %s: %s\n", base.c_str(), strerror(errno));
    return 1;
  }
  c.base = real;
  if (int err = openBase()) {
    fprintf(stderr, "vorn-host: %s: %s\n", c.base.c_str(), strerror(err));
    return 1;
  }
  std::string problem;
  if (loadFaults(c.faults, problem)) {
    fprintf(stderr, "vorn-host: %s\n", problem.c_str());
    return 2;
  }
  if (!c.rules.empty() && loadRules(c.rules, problem)) {
    fprintf(stderr, "vorn-host: %s\n", problem.c_str());
    return 1;
  }
  // Made before it is resolved, since realpath fails on a path that does not exist.
  mkdirs(c.scratch);
  // Clones live in the scratch share; a relative share would move with the helper's directory.
  if (::realpath(c.scratch.c_str(), real)) c.scratch = real;
  if (int err = openScratch()) {
    fprintf(stderr, "vorn-host: %s: %s\n", c.scratch.c_str(), strerror(err));
    return 1;
  }
  // What commit keeps between runs must be out of the guest's reach.
  if (c.state.empty()) c.state = c.control.find('/') == std::string::npos ? "." : parentOf(c.control);
  // With the control socket at /run/vorn-host.sock and no -state, this is /run.
  mkdirs(c.state);
  if (!::realpath(c.state.c_str(), real)) {
    fprintf(stderr, "vorn-host: %s: %s\n", c.state.c_str(), strerror(errno));
    return 1;
  }
  c.state = real;
  // The comparison is on text, so links must be resolved by now. The added slash keeps siblings
  // apart: under /scratch, /scratch/st is refused but /scratch2 passes.
  if (c.state == c.scratch || c.state.starts_with(c.scratch + "/")) {
    fprintf(stderr, "vorn-host: the state directory %s lies in the scratch share, which the guest writes\n",
            c.state.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // sigwait needs these signals blocked; otherwise their default action would end the process with
  // the socket files still in place.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);   // every thread from here on leaves them to sigwait

  // bind does not create missing directories.
  mkdirs(parentOf(c.socket));
  mkdirs(parentOf(c.control));
  int lfd = -1, cfd = -1;
  if (listenUnix(c.socket, lfd, problem) || listenUnix(c.control, cfd, problem)) {
    fprintf(stderr, "vorn-host: %s\n", problem.c_str());
    if (lfd >= 0) ::unlink(c.socket.c_str());
    return 1;
  }
  if (c.watch) startWatch();
  if (c.reclaim) startReclaim();
  std::thread(serveControl, cfd).detach();
  std::thread(serveHelpers, lfd).detach();
  printf("vorn-host: serving %s on %s (control %s, scratch %s)\n", c.base.c_str(), c.socket.c_str(),
         c.control.c_str(), c.scratch.c_str());
  // Output to a pipe is buffered, so without this a waiting parent would not see the line. Both
  // sockets are already listening when it appears.
  fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  ::unlink(c.socket.c_str());
  ::unlink(c.control.c_str());
  // _exit skips the stdio flush, and also the static destructors, which would otherwise run while
  // detached threads still use those objects.
  fflush(stdout);
  ::_exit(0);
}

// "inval paths /a /b" sends {"op":"inval","inval":{"paths":["/a","/b"]}}. Paths go out as typed,
// without being resolved here.
int invalMain(int argc, char** argv) {
  std::string control = "/run/vorn-host.sock";
  std::vector<flagDef> flags = {
      {"control", "the host's control socket (default \"/run/vorn-host.sock\")", &control},
  };
  int i = 2;
  if (int code = parseFlags(flags, "inval", argc, argv, i)) return code < 0 ? 0 : code;
  std::string kind = i < argc ? argv[i++] : "";
  json m;
  // reset takes no further arguments, while paths and entries need at least one; a missing word
  // leaves kind empty and ends in the usage text.
  if (kind == "reset" && i == argc) {
    m = {{"reset", true}};
  } else if ((kind == "paths" || kind == "entries") && i < argc) {
    json ps = json::array();
    for (; i < argc; i++) ps.push_back(argv[i]);
    m = {{kind, ps}};
  } else {
    fputs(usageText, stderr);
    return 2;
  }
  json r;
  return controlCall(control, {{"op", "inval"}, {"inval", m}}, r);
}

}  // namespace

}  // namespace vorn

int main(int argc, char** argv) {
  // Without arguments cmd is empty, matches nothing below and ends with usage on stderr and status
  // 2.
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") return vorn::serveMain(argc, argv);
  // The usage text is passed along because it is local to this source file.
  if (cmd == "ask") return vorn::askMain(argc, argv, vorn::usageText);
  if (cmd == "diff") return vorn::diffMain(argc, argv, vorn::usageText);
  if (cmd == "inval") return vorn::invalMain(argc, argv);
  if (cmd == "-version" || cmd == "--version") {
    fputs("vorn-host " VORN_VERSION " (commit " VORN_COMMIT ")\n", stdout);
    return 0;
  }
  if (cmd == "commit") return vorn::commitMain(argc, argv, vorn::usageText);
  if (cmd == "gc") return vorn::gcMain(argc, argv, vorn::usageText);
  // Help that was asked for goes to stdout with status 0, unlike the fallback below.
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    fputs(vorn::usageText, stdout);
    return 0;
  }
  fputs(vorn::usageText, stderr);
  return 2;
}
