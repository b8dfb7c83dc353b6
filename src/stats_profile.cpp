#include "stats.h"

namespace vorn {

std::string profileFor(double) { return ""; }

}  // namespace vorn
