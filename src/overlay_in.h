#pragma once
// Internals shared by the overlay's source files.
#include <ctime>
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

// From here on the running withTree work keeps the lock even while Vorn answers, and its caller
// can no longer give up: its changes are seen whole. Nothing outside withTree.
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

}  // namespace vorn
