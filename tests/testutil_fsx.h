#pragma once
// A seeded random-operation checker: processes writing, truncating, appending, writing through
// mmap, renaming, linking and removing files in a directory, every read checked against a model
// held in memory. Each process owns a subdirectory, so the model of each is exact while all of
// them hit the file system at once.
#include <cstdint>
#include <string>

namespace vorn::test {

struct fsxOptions {
  std::string dir;             // where the processes work; must exist
  uint64_t seed = 1;           // process k uses seed + k
  int procs = 4;
  int ops = 1000;              // per process, unless seconds is set
  double seconds = 0;          // run for this long instead
  bool linksRefused = false;   // hard links fail with EPERM and change nothing
};

// "" when every check passed; otherwise the report of each failed process: its seed, what
// differed and the operations that led there.
std::string fsx(const fsxOptions& o);

}  // namespace vorn::test
