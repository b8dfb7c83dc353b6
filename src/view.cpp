// View settings.
#include "view.h"

#include <atomic>
#include <mutex>

#include "rpc.h"

namespace vorn {

namespace {
struct {
  std::mutex mu;
  bool links = false;   // under mu
  // Read on every lookup that misses and every open: no lock.
  std::atomic<bool> complete{false}, direct{false};
} viewState;
}  // namespace

void refresh() {
  msg r;
  if (call("state", json::object(), r) != 0) return;
  std::lock_guard lk(viewState.mu);
  viewState.links = boolean(r.j, "links");
  viewState.complete = boolean(r.j, "complete");
  viewState.direct = boolean(r.j, "direct");
}

bool allowsLinks() {
  std::lock_guard lk(viewState.mu);
  return viewState.links;
}

bool listsComplete() { return viewState.complete.load(std::memory_order_relaxed); }

bool opensDirect() { return viewState.direct.load(std::memory_order_relaxed); }

}  // namespace vorn
