// View settings.
#include "view.h"

#include <mutex>

#include "rpc.h"

namespace vorn {

namespace {
struct {
  std::mutex mu;
  bool links = false;   // under mu
} viewState;
}  // namespace

void refresh() {
  msg r;
  if (call("state", json::object(), r) != 0) return;
  std::lock_guard lk(viewState.mu);
  viewState.links = boolean(r.j, "links");
}

bool allowsLinks() {
  std::lock_guard lk(viewState.mu);
  return viewState.links;
}

}  // namespace vorn
