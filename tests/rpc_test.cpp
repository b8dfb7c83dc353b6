/*
 * Checks the JSON line format, the errno names and the request channel, with the test itself
 * playing the far end of a socketpair. In the channel tests, threads block in call while the test
 * reads their request lines and writes back replies, pushes and attachments in an order of its
 * choosing. Pushes end up in a list and a counter shared by the whole process, so a test that
 * counts them resets the counter first. A closed stream ends the process, so those cases run in a
 * death test.
 */
#include "rpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base.h"
#include "stats.h"
#include "testutil.h"

namespace vorn {
namespace {

TEST(Encode, WireForms) {
  // Keys come out sorted, and <, >, & and the two Unicode line separators are escaped. Each
  // invalid UTF-8 sequence here becomes one U+FFFD, in keys too. Doubles with a whole value lose
  // their fraction, and exponents appear from 1e21 upwards and below 0.000001.
  struct {
    json in;
    std::string want;
  } cases[] = {
      {json::parse(R"({"b":1,"a":[true,false,null],"A":"x"})"), R"({"A":"x","a":[true,false,null],"b":1})"},
      {json{{"s", "<a>&b"}}, R"({"s":"\u003ca\u003e\u0026b"})"},
      {json{{"s", "\xE2\x80\xA8\xE2\x80\xA9"}}, R"({"s":"\u2028\u2029"})"},
      {json{{"s", "ok\xFFz"}}, "{\"s\":\"ok\xEF\xBF\xBDz\"}"},
      {json{{"s", "\xC3"}}, "{\"s\":\"\xEF\xBF\xBD\"}"},
      {json{{"s", "q\"\\\n\t\x01"}}, R"({"s":"q\"\\\n\t\u0001"})"},
      {json{{"s", "é€😀"}}, "{\"s\":\"é€😀\"}"},
      {json{{"\xFF", 1}}, "{\"\xEF\xBF\xBD\":1}"},
      {json(1.0), "1"},
      {json(-3.0), "-3"},
      {json(0.0), "0"},
      {json(1.5), "1.5"},
      {json(0.1), "0.1"},
      {json(123456789.125), "123456789.125"},
      {json(1e20), "100000000000000000000"},
      {json(1e21), "1e+21"},
      {json(1.5e300), "1.5e+300"},
      {json(0.000001), "0.000001"},
      {json(1e-7), "1e-7"},
      {json(-2.5e-10), "-2.5e-10"},
      {json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json(int64_t{-42}), "-42"},
      {json(), "null"},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {json{{"r", json()}}, R"({"r":null})"},
      {json{{"id", 1}, {"op", "answer"}, {"qid", "7"}, {"r", {{"z", 1}, {"a", 2}}}},
       R"({"id":1,"op":"answer","qid":"7","r":{"a":2,"z":1}})"},
  };
  for (auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.want;
  // The eight extra bytes are the braces, the quoted key, the colon and the quotes around the
  // text.
  std::string longText(3 << 20, 'x');
  EXPECT_EQ(encode(json{{"t", longText}}).size(), longText.size() + 8);
}

TEST(Decode, Lenient) {
  // The last of two equal keys wins.
  json j = decodeLine(R"({"a":1,"a":2})");
  EXPECT_EQ(num(j, "a"), 2);
  j = decodeLine("{\"s\":\"a\xFF\"}");
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(str(j, "s"), "a\xEF\xBF\xBD");
  // Only an object counts as a message; other valid JSON is discarded just like broken text.
  for (const char* bad : {"", "[1]", "\"x\"", "{", "nope", "3"}) EXPECT_TRUE(decodeLine(bad).is_discarded()) << bad;
  // Nesting is refused past maxNesting levels, the object itself counted; brackets in text are text.
  auto nest = [](int arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; };
  EXPECT_FALSE(decodeLine(nest(maxNesting - 1)).is_discarded());
  EXPECT_TRUE(decodeLine(nest(maxNesting)).is_discarded());
  // The escaped quote must not end the text, or the brace after it would be counted as nesting.
  EXPECT_FALSE(decodeLine("{\"s\":\"" + std::string(1000, '[') + "\\\"{\"}").is_discarded());

  // A value of the wrong type reads as the empty value of the type asked for. In a list of strings
  // such an element becomes an empty string and keeps its place, so four elements stay four.
  j = decodeLine(R"({"s":1,"n":"x","b":"true","l":"x","o":[],"ss":["a",2,null,"b"]})");
  EXPECT_EQ(str(j, "s"), "");
  EXPECT_EQ(num(j, "n"), 0);
  EXPECT_FALSE(boolean(j, "b"));
  EXPECT_TRUE(list(j, "l").empty());
  EXPECT_TRUE(object(j, "o").empty());
  EXPECT_EQ(strs(j, "ss"), (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_TRUE(strs(j, "missing").empty());
  EXPECT_EQ(str(json::array(), "x"), "");
  EXPECT_EQ(num(json(), "x"), 0);
}

// Unknown names map to 5 and unlisted codes to EIO, so 4 does not survive the round trip. The loop
// holds codes that do.
TEST(Errno, Names) {
  EXPECT_EQ(errnoOf("ENOENT"), 2);
  EXPECT_EQ(errnoOf("ENOTSUP"), 95);
  EXPECT_EQ(errnoOf("EWHAT"), 5);
  EXPECT_EQ(errnoOf(""), 5);
  EXPECT_STREQ(errName(39), "ENOTEMPTY");
  EXPECT_STREQ(errName(61), "ENODATA");
  EXPECT_STREQ(errName(4), "EIO");
  for (int code : {1, 2, 5, 13, 16, 17, 18, 20, 21, 22, 30, 34, 36, 39, 61, 95, 27, 28, 122})
    EXPECT_EQ(errnoOf(errName(code)), code);
}

// The far end of a socketpair, read and written by the test.
struct peer {
  int fd = -1;
  std::string buf;
  // Bytes read past the newline stay in buf for the next call. An empty result means either a
  // blank line or the end of the stream.
  std::string line() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char c[4096];
      ssize_t n = ::read(fd, c, sizeof c);
      if (n <= 0) return "";
      buf.append(c, n);
    }
  }
  // The socket blocks, so a long text is written in full only if the channel keeps reading at the
  // other end.
  void send(const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

std::atomic<int> pushes{0};
std::mutex pushMu;
std::vector<std::pair<std::string, msg>> pushed;
void recordPush(const std::string& kind, msg m) {
  std::lock_guard lk(pushMu);
  pushed.emplace_back(kind, std::move(m));
  // Counted after the entry is stored, so whoever sees the new count also finds the entry in the
  // list.
  pushes++;
}

// One end goes to rpc and the other stays with the test. Nothing closes p.fd on destruction, since
// rpc takes the end of the stream as fatal and would end the whole test process.
struct channel {
  peer p;
  rpc* r;   // leaked: its reader thread lives for the process
  channel() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    p.fd = sv[1];
    r = new rpc(sv[0], recordPush);
  }
};

TEST(Channel, IdsCountersAndOutOfOrderReplies) {
  channel c;
  json before = takeStats(false);
  constexpr int n = 8;
  std::vector<std::thread> callers;
  std::vector<int> errs(n, -1);
  std::vector<std::string> got(n);
  for (int i = 0; i < n; i++) {
    callers.emplace_back([&, i] {
      msg reply;
      // The id and op given here must lose to the channel's own values, which the checks below
      // confirm.
      errs[i] = c.r->call("stat", json{{"p", "/" + std::to_string(i)}, {"id", 99}, {"op", "x"}}, reply);
      got[i] = str(reply.j, "p");
    });
  }
  std::vector<json> reqs;
  // All eight requests are read before any is answered, so the calls are waiting at the same time.
  for (int i = 0; i < n; i++) reqs.push_back(json::parse(c.p.line()));
  std::vector<int> ids;
  for (auto& q : reqs) {
    EXPECT_EQ(q["op"], "stat");
    ids.push_back(q["id"].get<int>());
  }
  // Threads send in no fixed order, so the ids are sorted first; a new channel counts from 1.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < n; i++) EXPECT_EQ(ids[i], i + 1);
  // Answer in reverse, one with an unknown error name, plus noise nobody waits for.
  c.p.send("{\"id\":12345}\nnot json\n\n{\"x\":1}\n{\"x\":" + std::string(1000000, '[') +
           std::string(1000000, ']') + "}\n");
  for (int i = n - 1; i >= 0; i--) {
    json r = {{"id", reqs[i]["id"]}, {"p", reqs[i]["p"]}};
    // Only a nonempty string counts as an error: ENOENT gives 2 and the unknown name 5, while the
    // number 7 and the empty string leave the call successful.
    if (i == 0) r["err"] = "ENOENT";
    if (i == 1) r["err"] = "EWEIRD";
    if (i == 2) r["err"] = 7;
    if (i == 3) r["err"] = "";
    c.p.send(encode(r) + "\n");
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < n; i++) {
    std::string p = reqs[i]["p"];
    // Request i need not come from caller i, so the path tells which caller's result to check. One
    // digit is enough as long as n is at most 10.
    int idx = p[1] - '0';
    EXPECT_EQ(got[idx], p);
    EXPECT_EQ(errs[idx], i == 0 ? 2 : i == 1 ? 5 : 0) << p;
  }
  json after = takeStats(false);
  // The statistics cover the whole process, so only the difference is compared.
  EXPECT_EQ(after.value("m.stat", 0) - before.value("m.stat", 0), n);
  EXPECT_GT(after.value("m.bytes.out", 0), before.value("m.bytes.out", 0));
  EXPECT_GT(after.value("m.bytes.in", 0), before.value("m.bytes.in", 0));
}

TEST(Channel, PushWithIdIsNotAReplyAndAttachmentsDecode) {
  channel c;
  pushes = 0;
  {
    std::lock_guard lk(pushMu);
    pushed.clear();
  }
  msg reply;
  int err = -1;
  std::thread caller([&] { err = c.r->call("list", json{{"p", "/d"}}, reply); });
  json q = json::parse(c.p.line());
  int id = q["id"];
  std::string one;
  appendListEntry(one, {"a", attr{}});
  std::string many;
  appendListingBlock(many, "/x", 0, one);
  ASSERT_EQ(many.size(), 2 + 2 + 1 + 4 + one.size());
  // A push carrying the waiting id, a push with an empty attachment, a multi attachment, then
  // the real reply with a single listing.
  c.p.send("{\"push\":\"inval\",\"id\":" + std::to_string(id) + "}\n");
  // A count of zero still means an attachment, an empty list, unlike the push before it, which has
  // no count and so no list.
  c.p.send("{\"push\":\"a\",\"bin\":0}\n");
  c.p.send("{\"push\":\"b\",\"bin\":" + std::to_string(many.size()) + ",\"multi\":true}\n" + many);
  c.p.send("{\"id\":" + std::to_string(id) + ",\"bin\":" + std::to_string(one.size()) + "}\n" + one);
  caller.join();
  EXPECT_EQ(err, 0);
  ASSERT_TRUE(reply.hasList);
  ASSERT_EQ(reply.list.size(), 1u);
  EXPECT_EQ(reply.list[0].name, "a");
  // The call can return before the last push has been handed over, so the count is waited for.
  ASSERT_TRUE(test::eventually([] { return pushes.load() == 3; }));
  std::lock_guard lk(pushMu);
  std::map<std::string, msg*> byKind;
  // The pointers lead into pushed and stay valid because the lock keeps other entries from being
  // added.
  for (auto& [k, m] : pushed) byKind[k] = &m;
  ASSERT_EQ(byKind.size(), 3u);
  EXPECT_FALSE(byKind["inval"]->hasList);
  EXPECT_TRUE(byKind["a"]->hasList);
  EXPECT_TRUE(byKind["a"]->list.empty());
  EXPECT_TRUE(byKind["b"]->hasLists);
  ASSERT_EQ(byKind["b"]->lists.count("/x"), 1u);
  EXPECT_EQ(byKind["b"]->lists["/x"][0].name, "a");
}

// Callers read the channel themselves: one that gives up lets another read on, and a push that
// comes while nobody calls is still delivered.
TEST(Channel, ReadingPassesOnAndPushesComeBetweenCalls) {
  channel c;
  pushes = 0;
  // Answered at once, so that the reader thread leaves the channel to the calls that follow.
  std::thread first([&] { c.r->call("stat", json::object()); });
  c.p.send(encode(json{{"id", json::parse(c.p.line())["id"]}}) + "\n");
  first.join();
  std::atomic<bool> quit{false};
  int errA = -1, errB = -1;
  msg replyB;
  std::thread a([&] {
    // The hook is set inside the thread because it belongs to the thread that makes the call. It
    // turns true when quit is set, and the call then returns EINTR.
    thisWait().cancelled = [](void* f) { return static_cast<std::atomic<bool>*>(f)->load(); };
    thisWait().arg = &quit;
    errA = c.r->call("stat", json{{"p", "/a"}});
    thisWait().cancelled = nullptr;
  });
  json qa = json::parse(c.p.line());
  std::thread b([&] { errB = c.r->call("stat", json{{"p", "/b"}}, replyB); });
  json qb = json::parse(c.p.line());
  // No reply has been sent yet, so a leaves with its request open and b has to go on reading for
  // itself.
  quit = true;
  a.join();
  EXPECT_EQ(errA, EINTR);
  // The late answer to the abandoned call arrives first and must be dropped without disturbing b.
  c.p.send(encode(json{{"id", qa["id"]}, {"p", "late"}}) + "\n" + encode(json{{"id", qb["id"]}, {"p", "/b"}}) + "\n");
  b.join();
  EXPECT_EQ(errB, 0);
  EXPECT_EQ(str(replyB.j, "p"), "/b");
  c.p.send("{\"push\":\"inval\"}\n");
  EXPECT_TRUE(test::eventually([] { return pushes.load() == 1; }));
}

TEST(ChannelDeath, EndOfStreamIsFatal) {
  // Other tests leave reader threads running, and a plain fork is unreliable with threads about.
  // This style starts the test binary afresh for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cases = {
      std::string(""),                       // plain close
      std::string("{\"id\":1,\"bin\":10}\nabc"),   // attachment cut short
      std::string("{\"id\":1,\"bin\":-1}\n"),      // a count that can't be honoured
      std::string("{\"id\":1,\"bin\":1e300}\n"),
  };
  for (const std::string& tail : cases) {
    // The request is read first, so a call is already waiting when the stream breaks. A child that
    // survives the sleep leaves with code 0, which fails the expected exit code of 1.
    EXPECT_EXIT(
        {
          channel c;
          std::thread([&] { c.r->call("stat", json::object()); }).detach();
          c.p.line();
          c.p.send(tail);
          ::close(c.p.fd);
          ::sleep(5);
          ::_exit(0);
        },
        testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} vorn-helper: Vorn closed the connection\n$")
        << tail;
  }
}

}  // namespace
}  // namespace vorn
