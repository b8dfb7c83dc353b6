// The tasks Vorn's pushes run on: a bounded pool, so a burst never costs a thread per push.
#include "rpc.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>

namespace vorn {

namespace {

struct pushJob {
  pushFn fn = nullptr;
  std::string kind;
  msg m;
};

struct pushQueue {
  std::mutex mu;                 // a leaf: nothing is taken under it
  std::deque<pushJob> waiting;   // under mu
  int running = 0;               // under mu: tasks started and not yet finished
};

pushQueue& tasks() {
  static auto* q = new pushQueue;   // never destroyed: tasks may outlive main
  return *q;
}

void drain(pushJob job) {
  pushQueue& q = tasks();
  for (;;) {
    try {
      job.fn(job.kind, std::move(job.m));
    } catch (const std::exception&) {
      // Nothing leaves a task; the pushes queued behind this one still run.
    }
    std::lock_guard lk(q.mu);
    if (q.waiting.empty()) {
      q.running--;
      return;
    }
    job = std::move(q.waiting.front());
    q.waiting.pop_front();
  }
}

}  // namespace

void runPush(pushFn fn, std::string kind, msg m) {
  pushQueue& q = tasks();
  auto job = std::make_unique<pushJob>(pushJob{fn, std::move(kind), std::move(m)});
  {
    std::lock_guard lk(q.mu);
    if (q.running >= maxPushTasks) {
      q.waiting.push_back(std::move(*job));
      return;
    }
    q.running++;
  }
  try {
    // The task owns the job once it exists; until then it stays here, so a failed start loses nothing.
    std::thread([j = job.get()] { drain(std::move(*std::unique_ptr<pushJob>(j))); }).detach();
    (void)job.release();
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for a running task, or for the next push.
    std::lock_guard lk(q.mu);
    q.running--;
    q.waiting.push_front(std::move(*job));
  }
}

}  // namespace vorn
