#pragma once
// Shared test fixtures: a private mount namespace, child processes, and a scripted host that
// speaks the channel's wire format on a Unix socket.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test {

using json = nlohmann::json;

// Moves this (still single-threaded) process into a private mount namespace with tmpfs on /run
// and /vorn, so fixed paths never touch the machine's own. Register with
// testing::AddGlobalTestEnvironment(new privateNamespace). Skips when not permitted.
class privateNamespace : public testing::Environment {
 public:
  void SetUp() override;
  static bool ok();
};

std::string tempDir(const std::string& tag = "t");   // fresh directory under /tmp
void removeTree(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// A child process with its stdout and stderr captured to files.
struct proc {
  pid_t pid = -1;
  std::string out, err;   // capture files
  std::string stdoutText() const { return readFile(out); }
  std::string stderrText() const { return readFile(err); }
  // Exit code (128+signal when killed), or -1 after timeout (the child is then killed).
  int wait(double seconds = 30);   // -1 at once when already reaped
  bool running();
  void kill(int sig);
};
proc spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
           const std::string& stdinData = "", const std::string& cwd = "");
// This test program started again, with env put over the environment and output shared;
// -1 when it can't start.
pid_t spawnSelf(const std::vector<std::string>& env);

// Waits until pred() holds or the time is up.
bool eventually(const std::function<bool()>& pred, double seconds = 10);
bool isMounted(const std::string& path);
void unmount(const std::string& path);

// A host double: accepts connections on a socket path and answers each request with
// handler(request); a reply's "_bin" string is sent as the attachment (with "bin" set).
// Returning null sends nothing (the request stays unanswered).
class scriptedHost {
 public:
  using handlerFn = std::function<json(const json& req)>;
  explicit scriptedHost(std::string path, handlerFn handler = nullptr);
  ~scriptedHost();
  const std::string& path() const { return path_; }
  void setHandler(handlerFn h);
  std::vector<json> requests();           // every request so far, in arrival order
  size_t countOp(const std::string& op);
  // Sends a raw line (plus attachment bytes) on the newest connection.
  void sendRaw(const std::string& bytes);
  void send(json m, const std::string& bin = "");
  bool waitConnected(double seconds = 10);
  // Waits until every request received so far has been through the handler, so what handlers
  // wrote is safe to read (a peer process's exit orders nothing for this process's threads).
  void settle(double seconds = 10);
  void closeAll();                        // closes every connection

 private:
  void acceptLoop();
  void serve(int fd);
  std::string path_;
  int lfd_ = -1;
  std::mutex mu;
  std::condition_variable cv;
  handlerFn handler_;
  std::vector<json> requests_;
  size_t handled_ = 0;   // requests whose handler has returned
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> threads_;   // under mu until acceptor_ is joined
  std::mutex writeMu;
};

}  // namespace vorn::test
