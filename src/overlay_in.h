#pragma once
// Internals shared by the overlay's source files.
#include <fcntl.h>

#include <ctime>
#include <vector>
#include <string>
#include <string_view>

#include "overlay.h"

namespace vorn {

// Directory part and last element of a path, by the same components find walks, so that a
// check on the directory and the lookup of the entry always agree. A path without components
// (the root) has directory "/" and an empty last element.
std::string dirPart(std::string_view path);
std::string lastPart(std::string_view path);

// ENAMETOOLONG when a component of path is longer than any file system takes, else 0; checked
// first, before anything changes or Vorn is asked.
int nameCheck(std::string_view path);

// From here on the running withTree work never lets go of the lock, and its caller can no
// longer give up: its changes are seen whole. What follows asks Vorn nothing (everything it
// needs is learned before) and waits for nothing. Nothing outside withTree.
void keepTree();
// The running withTree work, or null.
treeWork* currentWork();

std::string randomID();                        // 32 upper-case hex digits, 8-4-4-4-12

// Whether the open flags can change the file.
inline bool writes(uint32_t flags) {
  uint32_t acc = flags & O_ACCMODE;
  return acc == O_WRONLY || acc == O_RDWR || (flags & O_TRUNC);
}

// Whether path names a sidecar of a base file (read-only, listed beside its owner), as opposed
// to an ordinary entry that merely has a sidecar-like name: a file made here, or moved here.
bool baseSidecar(std::string_view path, const found& f);

// The journal, when one is kept (nothing happens otherwise). A change, once final, hands over
// records of the state the tree has now; they are written at once, as one frame, overlay.mu held.
struct logRec {
  char op;              // 'p' path, 'n' node, 'd' drop, 'm' move, 'r' reset, 't' subtree
  std::string a, b;
  const onode* n;
};
logRec logPath(std::string_view path);   // every node on the way to path, and a name hidden there
logRec logNode(std::string_view path, const onode& n);   // n's fields, to be found at path
logRec logDrop(std::string_view path);                   // the subtree at path is gone
logRec logMove(std::string_view from, std::string_view to);
logRec logReset();
logRec logTree(const onode& n);   // n and every node below it, where n is when written
void journal(const std::vector<logRec>& recs);
bool journaling();
std::string pathOf(const onode& n);   // its path in the tree; "/" for the root

}  // namespace vorn
