#pragma once
// A running vorn-host for protocol tests, and a helper-side connection that records pushes.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc.h"

namespace vorn::test {

// vorn-host serving a fresh directory. The process ends with the test program (a helper-side
// channel treats the host's going away as fatal, so a host outlives every channel to it).
struct hostRun {
  pid_t pid = -1;
  std::string dir;       // holds everything below
  std::string base;      // BASE_DIR
  std::string scratch, socket, control;
  std::string log;       // the host's stdout and stderr
};
// Writes files first (path relative to base -> contents; a trailing "/" makes a directory),
// then starts the host with the extra flags and waits until it listens.
hostRun startHost(const std::vector<std::pair<std::string, std::string>>& files,
                  const std::vector<std::string>& flags = {}, const std::vector<std::string>& env = {});

// Pushes received on channels made by connectHelper, in arrival order.
std::vector<msg> pushes();
void clearPushes();
// A channel to the host; with answerAsks, "ask" pushes are answered with
// {"echo": the question} under the push's qid. Channels live as long as the program: their
// readers never stop.
rpc* connectHelper(const hostRun& h, bool answerAsks = false);

}  // namespace vorn::test

namespace vorn::test {

// A helper the test scripts: a subscribed channel whose "ask" pushes are answered with
// answer(question) (the question without "push" and "qid"); a null answer leaves it unanswered.
// The newest such channel answers for all of them.
rpc* connectScriptedHelper(const hostRun& h, std::function<json(const json& q)> answer);

}  // namespace vorn::test
