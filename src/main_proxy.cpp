#include "main.h"

#include <cstdio>

namespace vorn {

int proxyMain(int argc, char** argv) {
  (void)argc;
  fprintf(stderr, "%s: can't reach Vorn\n", argv[0]);
  return 2;
}

}  // namespace vorn
