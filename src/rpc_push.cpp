#include "rpc.h"

namespace vorn {

// Pushes are accepted and ignored until questions and invalidations are served.
void push(const std::string&, msg) {}

}  // namespace vorn
