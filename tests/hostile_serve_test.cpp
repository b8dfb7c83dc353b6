// vorn-host serving a guest that is out to harm it: requests and answers written as an attacker
// likes, and links and FIFOs planted in the scratch share. Whatever the attack, nothing outside
// BASE and the share changes and the host goes on answering.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "rpc.h"
#include "testutil.h"
#include "testutil_host.h"

namespace vorn::test {
namespace {

const std::vector<std::pair<std::string, std::string>> tree = {{"a.txt", "alpha\n"}, {"d/b.txt", "bravo\n"}};
// Goes into each request built by command and names the directory under xfer in the share, so what
// a case plants lies where the host looks for that transfer.
const std::string xfer = "0123456789abcdef";

// A raw connection: lines as the attacker writes them, replies read with a time limit.
struct wire {
  explicit wire(const std::string& path) : fd(connectUnix(path)) {
    // Ten seconds for reads and for writes: a host that stops answering or stops reading makes the
    // call fail instead of hanging the test.
    timeval t{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  ~wire() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& line) {
    std::string out = line + "\n";
    // A send may take part of the line, so the loop drops what went and goes on. MSG_NOSIGNAL
    // makes a connection closed by the host a false return, where SIGPIPE would end the test
    // program.
    for (std::string_view b = out; !b.empty();) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next message (its attachment into bin); discarded at the end or after the time limit.
  json next(std::string* bin = nullptr) {
    for (;;) {
      size_t nl = in.find('\n');
      if (nl != std::string::npos) {
        json j = decodeLine(std::string_view(in).substr(0, nl));
        in.erase(0, nl + 1);
        // The line says how many raw bytes follow it. They are taken out of the buffer even when
        // the caller passes no bin, or the next call would read them as a message.
        size_t b = static_cast<size_t>(num(j, "bin"));
        if (!fill(b)) return json(json::value_t::discarded);
        if (bin) *bin = in.substr(0, b);
        in.erase(0, b);
        return j;
      }
      if (!more()) return json(json::value_t::discarded);
    }
  }
  // Returns whatever message comes next without comparing ids, so it suits connections with one
  // request under way.
  json call(const std::string& line, std::string* bin = nullptr) {
    return send(line) ? next(bin) : json(json::value_t::discarded);
  }
  bool fill(size_t n) {
    while (in.size() < n)
      if (!more()) return false;
    return true;
  }
  bool more() {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd;
  std::string in;
};

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view n = e->d_name; n != "." && n != "..") out.emplace(n);
    ::closedir(d);
  }
  return out;
}

// nested(2) gives [[0]]. The result is plain text, so the test itself never holds a json value a
// million levels deep.
std::string nested(size_t depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Keys in more are added to the request, or replace those set here; that is how a case passes
// staged.
std::string command(const json& argv, const json& more = json::object()) {
  json m = {{"id", 1}, {"op", "command"}, {"argv", argv}, {"cwd", "/w"}, {"xfer", xfer}};
  m.update(more);
  return encode(m);
}

int threadsOf(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 8);
}

// An ASSERT that fails inside run only leaves run; the test body still goes on to its own checks.
struct attack {
  const char* name;
  std::function<void(const hostRun& h, const std::string& outside)> run;
};

const attack attacks[] = {
    {"clone through a planted clones link",
     [](const hostRun& h, const std::string& outside) {
       ASSERT_EQ(::symlink(outside.c_str(), (h.scratch + "/clones").c_str()), 0);
       wire w(h.socket);
       json r = w.call(R"({"id":1,"op":"clone","p":"/a.txt"})");
       // outside is a real directory, so a host that followed the link would find one there;
       // ENOTDIR means the link itself was judged.
       EXPECT_EQ(str(r, "err"), "ENOTDIR") << r;
     }},
    {"tool output through a planted out link",
     [](const hostRun& h, const std::string& outside) {
       std::string x = h.scratch + "/xfer/" + xfer;
       for (const std::string& d : {h.scratch + "/xfer", x, x + "/in"}) ::mkdir(d.c_str(), 0755);
       ASSERT_EQ(::symlink(outside.c_str(), (x + "/out").c_str()), 0);
       writeFile(x + "/in/notes.txt", "one two\n");
       wire w(h.socket);
       json doc = w.call(command({"vorn-doc", "/w/notes.txt", "/w/keep"},
                                 {{"staged", {{"/w/notes.txt", x + "/in/notes.txt"}}}}));
       EXPECT_NE(num(doc, "exit"), 0) << doc;
       EXPECT_TRUE(list(doc, "files").empty()) << doc;
       json media = w.call(command({"vorn-media", "frames"}));
       EXPECT_NE(num(media, "exit"), 0) << media;
     }},
    {"staged input that is a link or a FIFO",
     [](const hostRun& h, const std::string& outside) {
       std::string x = h.scratch + "/xfer/" + xfer;
       for (const std::string& d : {h.scratch + "/xfer", x, x + "/in"}) ::mkdir(d.c_str(), 0755);
       // The link names a file that exists, so following it would find something to read. Opening
       // the FIFO for reading would block, as nothing writes to it.
       ASSERT_EQ(::symlink((outside + "/keep").c_str(), (x + "/in/link").c_str()), 0);
       ASSERT_EQ(::mkfifo((x + "/in/fifo").c_str(), 0644), 0);
       wire w(h.socket);
       for (const char* staged : {"/in/link", "/in/fifo"}) {
         json r = w.call(command({"vorn-doc", "/w/n.txt"}, {{"staged", {{"/w/n.txt", x + staged}}}}));
         EXPECT_NE(str(r, "stderr").find("not staged"), std::string::npos) << staged << r;
       }
       // A waiter sees the planted link itself, never whether what it names exists.
       ASSERT_EQ(::symlink((h.dir + "/nothing").c_str(), (h.scratch + "/w").c_str()), 0);
       EXPECT_EQ(str(w.call(command({"vorn-wait", "w"})), "stdout"), "ready\n");
     }},
    {"a request nested a million deep",
     [](const hostRun& h, const std::string&) {
       wire w(h.socket);
       // A million brackets open and a million close around a 0, some two megabytes in one line.
       // Recursion once per level could exhaust a stack; the host must refuse the value and still
       // answer on this connection.
       json r = w.call(R"({"id":1,"op":"stat","p":)" + nested(1000000) + "}");
       EXPECT_EQ(str(r, "err"), "EINVAL") << r;
     }},
    {"an answer nested a million deep",
     [](const hostRun& h, const std::string&) {
       wire guest(h.socket);
       // The subscription must stand before the question is asked: the push is read from this
       // connection.
       ASSERT_FALSE(guest.call(R"({"id":1,"op":"subscribe"})").is_discarded());
       wire control(h.control);
       // Sent without reading a reply, which comes only after the guest has answered;
       // control.next() at the end takes it.
       ASSERT_TRUE(control.send(R"({"op":"ask","q":{"q":"table"},"timeout":30})"));
       json ask = guest.next();
       ASSERT_EQ(str(ask, "push"), "ask") << ask;
       std::string qid = encode(ask["qid"]);
       EXPECT_EQ(str(guest.call(R"({"id":2,"op":"answer","qid":)" + qid + R"(,"r":)" + nested(1000000) + "}"), "err"),
                 "EINVAL");
       // The question is still open: a sound answer reaches the asker.
       ASSERT_FALSE(guest.call(R"({"id":3,"op":"answer","qid":)" + qid + R"(,"r":{"ok":true}})").is_discarded());
       EXPECT_EQ(control.next(), json({{"r", {{"ok", true}}}}));
     }},
    {"hundreds of waiters",
     [](const hostRun& h, const std::string&) {
       std::vector<std::unique_ptr<wire>> ws;
       // Four connections with a hundred requests each make 400 waiters. The name they wait for is
       // not made until the end of this case.
       for (int c = 0; c < 4; c++) {
         ws.push_back(std::make_unique<wire>(h.socket));
         for (int i = 0; i < 100; i++) ASSERT_TRUE(ws.back()->send(command({"vorn-wait", "never"})));
       }
       // Past the limit waiters fail at once; the rest hold no thread each beyond the pool's.
       bool refused = eventually([&] {
         for (auto& w : ws) {
           // A quiet connection costs a pass 20 ms instead of ten seconds, about 80 ms for four.
           // One refusal on any of them is enough.
           timeval t{0, 20000};
           (void)::setsockopt(w->fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
           if (str(w->next(), "stderr").find("too many waiting") != std::string::npos) return true;
         }
         return false;
       });
       EXPECT_TRUE(refused);
       EXPECT_LE(threadsOf(h.pid), 600);
       wire honest(h.socket);
       EXPECT_EQ(str(honest.call(R"({"id":1,"op":"stat","p":"/a.txt"})"), "kind"), "file");
       writeFile(h.scratch + "/never", "");
     }},
    {"hundreds of connections",
     [](const hostRun& h, const std::string&) {
       std::vector<std::unique_ptr<wire>> ws;
       for (int c = 0; c < 300; c++) ws.push_back(std::make_unique<wire>(h.socket));
       // Those past the limit are closed at once, the others kept.
       auto closed = [&] {
         size_t n = 0;
         char c;
         // With MSG_PEEK and MSG_DONTWAIT, 0 means the host closed the connection; an open, silent
         // one gives -1. Peeking leaves received bytes in place for the next count. Exactly 300 -
         // 128 = 172 must be closed.
         for (auto& w : ws) n += ::recv(w->fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ? 1 : 0;
         return n;
       };
       EXPECT_TRUE(eventually([&] { return closed() == 300 - 128; })) << closed();
     }},
    {"a huge lists and an endless line",
     [](const hostRun& h, const std::string&) {
       wire w(h.socket);
       std::string one;
       json r = w.call(R"({"id":1,"op":"lists","ps":["/"]})", &one);
       ASSERT_GT(one.size(), 0u) << r;
       json ps = json::array();
       for (int i = 0; i < 4000; i++) ps.push_back("/");
       std::string many;
       w.call(encode({{"id", 2}, {"op", "lists"}, {"ps", ps}}), &many);
       EXPECT_EQ(many, one);   // a directory named again is not listed again
       // ps still holds its 4000 "/" entries, so this request names 8000 paths, and it is refused
       // as a whole.
       for (int i = 0; i < 4000; i++) ps.push_back("/d");
       EXPECT_EQ(str(w.call(encode({{"id", 3}, {"op", "stats"}, {"ps", ps}})), "err"), "EINVAL");
       // A line that never ends is cut off, not buffered for ever.
       std::string chunk(1 << 20, ' ');
       bool cut = false;
       // Up to 100 chunks of 1 MiB go out with no newline; w.send would add one. The loop stops at
       // the first send that fails.
       for (int i = 0; i < 100 && !cut; i++)
         cut = ::send(w.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
       EXPECT_TRUE(cut);
     }},
};

void PrintTo(const attack& a, std::ostream* os) { *os << a.name; }

class HostileServe : public testing::TestWithParam<attack> {};

TEST_P(HostileServe, NothingOutsideChangesAndTheHostAnswers) {
  hostRun h = startHost(tree);
  std::string canary = h.dir + "/canary", outside = h.dir + "/outside";
  writeFile(canary, "canary\n");
  // Set outright, as the mode of a new file depends on the umask; the check after the attack can
  // then compare with 0640.
  ASSERT_EQ(::chmod(canary.c_str(), 0640), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  writeFile(outside + "/keep", "keep\n");
  std::set<std::string> before = namesIn(h.dir);

  GetParam().run(h, outside);

  EXPECT_EQ(readFile(canary), "canary\n");
  struct stat st;
  ASSERT_EQ(::stat(canary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(namesIn(outside), std::set<std::string>{"keep"});
  EXPECT_EQ(readFile(outside + "/keep"), "keep\n");
  EXPECT_EQ(namesIn(h.dir), before);
  // waitpid with WNOHANG gives 0 while the child still runs and its pid once it has ended, so a
  // crash shows up here, with the log.
  ASSERT_EQ(::waitpid(h.pid, nullptr, WNOHANG), 0) << readFile(h.log);
  // Connections the attack left are let go as they close; then an honest helper is served.
  bool answered = eventually([&] {
    // Each try opens a new connection, because one made while too many are open is closed without
    // an answer.
    wire honest(h.socket);
    return str(honest.call(R"({"id":1,"op":"stat","p":"/a.txt"})"), "kind") == "file";
  });
  EXPECT_TRUE(answered) << readFile(h.log);
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileServe, testing::ValuesIn(attacks), [](const auto& info) {
  std::string n;
  // googletest allows letters, digits and underscores in these names: "hundreds of waiters"
  // becomes hundreds_of_waiters. The results must stay distinct.
  for (const char* c = info.param.name; *c; c++) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
});

}  // namespace
}  // namespace vorn::test
