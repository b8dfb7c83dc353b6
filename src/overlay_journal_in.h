#pragma once
// What the journal's files share: frames are built and read back in overlay_journal_records.cpp,
// written, flushed and compacted in overlay_journal.cpp. overlay.mu held for all of it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "overlay_in.h"

namespace vorn {

std::string changeFrame(const std::vector<logRec>& recs);   // one change's records, as one frame
std::string treeFrame();   // the whole tree, as one frame that starts with a reset

struct restored {
  size_t at = 0;           // bytes restored
  size_t frames = 0;       // frames restored
  size_t misfits = 0;      // records that made no sense in the tree restored so far
  bool damaged = false;    // what lies after at is damage, not a write cut short
};

// Applies every intact frame from the start; stops at the first that is not.
restored restore(std::string_view data);

}  // namespace vorn
