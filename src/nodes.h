#pragma once
// The FUSE node layer: inode table over the low-level API and the operations table.
#include <fuse_lowlevel.h>

namespace vorn {

const fuse_lowlevel_ops& fuseOps();
// The mounted session, for kernel notifications; set before the request loops start.
void setSession(fuse_session* se);

}  // namespace vorn
