#pragma once
// The entry: picks the personality (mount mode, a shim, the tool proxy) and starts it.
#include <string>

namespace vorn {

int start(int argc, char** argv);            // picks the personality

struct mountArgs {
  std::string mountpoint;
  std::string socket = "/run/vorn.sock";
  std::string scratch = "/scratch";
  std::string journal;   // "" keeps the overlay in memory only
  bool debug = false;
};
// Checks "mount MOUNTPOINT [flags]"; -1 to go on, else the exit code (usage or errors printed).
int parseMountArgs(int argc, char** argv, mountArgs& out);
int mountMain(int argc, char** argv);        // argv[0] is the program, argv[1] "mount"
int proxyMain(int argc, char** argv);        // tool proxy; argv[0] names the tool

}  // namespace vorn
