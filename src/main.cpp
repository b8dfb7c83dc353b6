#include "main.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fuse_lowlevel.h>

#include "base.h"
#include "nodes.h"
#include "overlay.h"
#include "rpc.h"
#include "shim.h"
#include "view.h"
#include "vorn_version.h"

namespace vorn {


int parseMountArgs(int argc, char** argv, mountArgs& f) {
  if (argc < 3 || std::string_view(argv[1]) != "mount") {
    fputs("usage: vorn-helper mount MOUNTPOINT [-socket PATH] [-scratch PATH]\n", stderr);
    return 2;
  }
  f.mountpoint = argv[2];
  std::vector<flagDef> flags = {
      {"debug", "log every FUSE call", nullptr, nullptr, &f.debug},
      {"journal", "keep the overlay's changes in this file and restore them from it at start", &f.journal},
      {"scratch", "Vorn's scratch share (default \"/scratch\")", &f.scratch},
      {"socket", "Vorn's socket (default \"/run/vorn.sock\")", &f.socket},
  };
  int i = 3;
  int code = parseFlags(flags, "mount", argc, argv, i);
  return code < 0 ? 0 : code == 0 ? -1 : code;
}

namespace {

void mkdirAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// Asks the kernel to unmount; false when a busy mount refused, and the helper keeps serving.
bool unmountOnce(const std::string& mountpoint) {
  if (::geteuid() == 0 && ::umount2(mountpoint.c_str(), 0) == 0) return true;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("fusermount3", "fusermount3", "-u", "-q", mountpoint.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The kernel reads a FUSE file ahead 128 KiB at a time unless told otherwise, which keeps a cold
// sequential read at about half the disk's speed. Each read ahead stays well under 1 MiB: with
// its header it must fit the largest pipe a reply is spliced through, or replies are copied.
constexpr int readAheadKb = 512;

// The mount's device number as the kernel names it ("0:42"), from the mount table.
std::string mountDevice(const std::string& mountpoint) {
  char real[PATH_MAX];
  if (!::realpath(mountpoint.c_str(), real)) return {};
  FILE* f = ::fopen("/proc/self/mountinfo", "re");
  if (!f) return {};
  std::string dev;
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, f) > 0) {
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ... - TYPE ...; blanks in paths are written \040.
    char mm[64], point[PATH_MAX];
    if (sscanf(line, "%*s %*s %63s %*s %4095s", mm, point) != 2 || !strstr(line, " - fuse.vorn ")) continue;
    std::string p;
    for (const char* c = point; *c; c++) {
      if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' && c[3] <= '7') {
        p += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
        c += 3;
      } else {
        p += *c;
      }
    }
    if (p == real) dev = mm;   // the last mount on the point is the one that shows
  }
  ::free(line);
  ::fclose(f);
  return dev;
}

void widenReadAhead(const std::string& mountpoint) {
  std::string dev = mountDevice(mountpoint);
  if (dev.empty()) return;
  FILE* f = ::fopen(("/sys/class/bdi/" + dev + "/read_ahead_kb").c_str(), "we");
  if (!f) return;   // no sysfs or no right to it: the kernel's default stands
  fprintf(f, "%d\n", readAheadKb);
  ::fclose(f);
}

}  // namespace

int mountMain(int argc, char** argv) {
  mountArgs f;
  if (int code = parseMountArgs(argc, argv, f); code >= 0) return code;
  const std::string& mountpoint = f.mountpoint;
  scratch = f.scratch;
  // Listings of large directories come and go in blocks of their own beside a million small
  // nodes. Under a fixed threshold such blocks are mapped apart and go back to the system when
  // freed; the default threshold rises with each large free, and dropped listings then stay as
  // holes between the nodes (70 MB of them after a cold walk of a million entries).
  (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024);

  // Threads started from here on inherit a mask that keeps SIGTERM and SIGINT for the signal
  // task; the main thread takes them by default until the mount is up.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::unique_ptr<rpc> link;
  int err = dial(f.socket, link, push);
  pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
  if (err) fatal("vorn-helper: can't reach Vorn at %s: %s", f.socket.c_str(), strerror(err));
  hostLink = link.release();   // lives until the process ends

  (void)call("subscribe", json::object());
  refresh();
  std::string problem;
  if (!f.journal.empty()) {
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);   // its flush thread leaves them to the signal task
    int bad = startJournal(f.journal, problem);
    pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
    if (bad) fatal("vorn-helper: journal %s", problem.c_str());
  }
  mkdirAll(mountpoint);

  std::vector<std::string> opts = {"vorn-helper", "-o", "allow_other,fsname=vorn,subtype=vorn"};
  if (f.debug) opts.push_back("-d");
  std::vector<char*> cargs;
  for (auto& o : opts) cargs.push_back(o.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargs.size()), cargs.data());
  const fuse_lowlevel_ops& ops = fuseOps();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (!se) fatal("vorn-helper: mount failed: can't start the FUSE session");
  errno = 0;
  if (fuse_session_mount(se, mountpoint.c_str()) != 0)
    fatal("vorn-helper: mount failed: %s", errno ? strerror(errno) : "see the message above");
  setSession(se);
  widenReadAhead(mountpoint);
  // Taken over before the mounted line, so a signal sent on seeing it always unmounts.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  printf("vorn-helper: mounted %s\n", mountpoint.c_str());
  fflush(stdout);
  std::thread([] { serveShims(); }).detach();

  // Every signal asks again: a refusal is said, so whoever stops the helper knows what to do.
  std::thread([sigs, mountpoint] {
    for (int sig = 0; sigwait(&sigs, &sig) == 0;) {
      if (unmountOnce(mountpoint)) return;   // serving ends; later signals stay blocked: absorbed
      fprintf(stderr,
              "vorn-helper: still serving; the mount is busy: close what uses it, or unmount it lazily with "
              "fusermount3 -u -z %s\n",
              mountpoint.c_str());
    }
  }).detach();

  serveRequests(se);
  fflush(stdout);
  ::_exit(0);
}

namespace {

constexpr const char* helpText =
    "usage: vorn-helper mount MOUNTPOINT [-socket PATH] [-scratch PATH] [-journal PATH] [-debug]\n"
    "       vorn-helper -version | -help\n"
    "\n"
    "Mounts a FUSE file system at MOUNTPOINT that shows Vorn's base tree with a writable in-memory\n"
    "overlay on top; new and changed contents live as files in the scratch share. SIGTERM or SIGINT\n"
    "unmounts.\n"
    "  -socket PATH   Vorn's socket (default /run/vorn.sock)\n"
    "  -scratch PATH  Vorn's scratch share (default /scratch)\n"
    "  -journal PATH  keep the overlay's changes in this file too, and restore them from it at start\n"
    "  -debug         log every FUSE call\n"
    "\n"
    "Started as rm or mv it is a shim for that tool: a command on paths below /vorn goes to the\n"
    "mounted helper over /run/vorn-overlay.sock, anything else runs the system tool (VORN_SHIM=0\n"
    "always does). Under any other name it forwards a tool's command line to Vorn (VORN_SOCKET picks\n"
    "the socket, default /run/vorn.sock); vorn-helper-links DIR [TOOL...] makes such names.\n";

}  // namespace

int start(int argc, char** argv) {
  std::string_view self = baseName(argc > 0 ? argv[0] : "");
  if (self == "rm" || self == "mv") shim(self, std::vector<std::string>(argv + 1, argv + argc));
  if (self != "vorn-helper") return proxyMain(argc, argv);
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "-version" || cmd == "--version") {
    fputs("vorn-helper " VORN_VERSION " (commit " VORN_COMMIT ")\n", stdout);
    return 0;
  }
  if (cmd == "-h" || cmd == "-help" || cmd == "--help") {
    fputs(helpText, stdout);
    return 0;
  }
  return mountMain(argc, argv);
}

}  // namespace vorn
