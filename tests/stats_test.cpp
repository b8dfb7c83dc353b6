/*
 * Checks the counters and examples that takeStats hands out as JSON, and the profiles that
 * profileFor writes to disk. The stats tests share one process-wide table, so each of them empties
 * it with takeStats(true) before counting. The profile test reads its file back in stages: gunzip
 * unpacks it, decode splits messages into fields, and readProfile resolves text and ids into a
 * profile. A stage that can't finish gives nullopt, which lets the test poll until the file is
 * whole.
 */
#include "stats.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base.h"
#include "testutil.h"

namespace vorn {
namespace {

using json = nlohmann::json;
using namespace vorn::test;

TEST(Stats, CountersSnapshotAndReset) {
  takeStats(true);
  count("a");
  count("a", 4);
  count("b", -2);
  // false leaves the table alone: a stands at 1 + 4 = 5 here and at 6 after one more count. true
  // returns the totals first and clears them afterwards.
  json first = takeStats(false);
  EXPECT_EQ(first["a"], 5);
  EXPECT_EQ(first["b"], -2);
  count("a");
  json second = takeStats(true);
  EXPECT_EQ(second["a"], 6);
  EXPECT_EQ(second["b"], -2);
  count("c", 7);
  json afterReset = takeStats(true);
  json empty = takeStats(false);
  for (const json& s : {first, second, afterReset, empty}) {
    // operator[] on a const json needs the key to exist, so contains comes first and ASSERT leaves
    // the test when it is absent.
    ASSERT_TRUE(s.contains("mem.heap.mb") && s["mem.heap.mb"].is_number_integer()) << s;
    ASSERT_TRUE(s.contains("mem.sys.mb") && s["mem.sys.mb"].is_number_integer()) << s;
    EXPECT_GE(s["mem.sys.mb"].get<int64_t>(), 0);
  }
  // The two memory values are present even with nothing counted, so c makes 3 entries and a
  // cleared table still gives 2.
  EXPECT_EQ(afterReset.size(), 3u) << afterReset;
  EXPECT_EQ(afterReset["c"], 7);
  EXPECT_EQ(empty.size(), 2u) << empty;
}

// Counter names can come from Vorn (a question's kind): made-up ones must not grow the table.
TEST(Stats, MadeUpNamesStayBounded) {
  takeStats(true);
  for (int i = 0; i < 20000; i++) count("q.made-up-" + std::to_string(i));
  count(std::string(100000, 'x'));
  json s = takeStats(true);
  EXPECT_LT(s.size(), 5000u);
  // Names that get no entry are added up here. Of 20001 distinct names fewer than 5000 may have
  // one, so more than 15000 counts have to arrive under this key.
  EXPECT_GT(s.value("stats.dropped", int64_t(0)), 15000);
  EXPECT_EQ(s.value("q.made-up-0", int64_t(0)), 1);   // the first ones are still counted by name
}

// Examples come back in arrival order as an array under "ex." plus the key. Repeats are kept and
// use up places: four x fill the list of dup, so the y after them is dropped.
TEST(Stats, ExamplesKeepTheFirstFour) {
  takeStats(true);
  struct {
    std::string key;
    std::vector<std::string> texts, kept;
  } cases[] = {
      {"stat.stale", {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d"}},
      {"dup", {"x", "x", "x", "x", "y"}, {"x", "x", "x", "x"}},
      {"one", {"p"}, {"p"}},
  };
  for (auto& c : cases)
    for (auto& t : c.texts) example(c.key, t);
  json s = takeStats(true);
  for (auto& c : cases) EXPECT_EQ(s["ex." + c.key], json(c.kept)) << c.key;
  EXPECT_FALSE(takeStats(false).contains("ex.one"));
}

// Counting goes on while snapshots reset the table: every count lands in exactly one snapshot.
TEST(Stats, ResetLosesNothingCountedMeanwhile) {
  takeStats(true);
  constexpr int threads = 4, each = 20000;
  std::atomic<int> running{threads};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++)
    ts.emplace_back([&] {
      for (int j = 0; j < each; j++) count("n");
      running--;
    });
  int64_t total = 0;
  while (running > 0) total += takeStats(true).value("n", int64_t(0));
  for (auto& t : ts) t.join();
  // A thread can still count after the loop's last snapshot and before it lowers running. This
  // snapshot, taken after the joins, picks up that rest, so that the sum reaches 4 * 20000 =
  // 80000.
  total += takeStats(true).value("n", int64_t(0));
  EXPECT_EQ(total, int64_t(threads) * each);
}

// A decoded protocol buffer message: field number -> values (varints, or bytes).
struct pbField {
  uint64_t num = 0;
  std::string bytes;
};
using pbMessage = std::multimap<int, pbField>;

// Takes one varint off the front of s, seven bits per byte with the lowest first: 0xac 0x02 gives
// 44 + (2 << 7) = 300. Input that ends early, or ten bytes that all have the top bit set, gives
// nullopt, with s already moved past the bytes read.
std::optional<uint64_t> readVarint(std::string_view& s) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && !s.empty(); shift += 7) {
    auto b = static_cast<unsigned char>(s[0]);
    s.remove_prefix(1);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// A key holds the field number above three bits of wire type: 0x32 is field 6, type 2. Nested
// messages stay as raw bytes for the caller to decode again, and repeated fields keep their order
// because a multimap inserts equal keys at the end of their range.
std::optional<pbMessage> decode(std::string_view s) {
  pbMessage m;
  while (!s.empty()) {
    auto key = readVarint(s);
    if (!key) return std::nullopt;
    pbField f;
    switch (*key & 7) {
      case 0: {
        auto v = readVarint(s);
        if (!v) return std::nullopt;
        f.num = *v;
        break;
      }
      case 2: {
        auto n = readVarint(s);
        // The length comes from the file, so it is compared with what is left before
        // remove_prefix, which is undefined past the end.
        if (!n || *n > s.size()) return std::nullopt;
        f.bytes = std::string(s.substr(0, *n));
        s.remove_prefix(*n);
        break;
      }
      default:
        return std::nullopt;   // the profile uses no fixed-width fields
    }
    m.emplace(int(*key >> 3), f);
  }
  return m;
}

// Reads varints laid end to end. A broken one ends the list, and the values before it are kept.
std::vector<uint64_t> packed(const std::string& bytes) {
  std::vector<uint64_t> out;
  std::string_view s = bytes;
  while (!s.empty())
    if (auto v = readVarint(s)) out.push_back(*v);
    else break;
  return out;
}

// An absent field reads as 0, as the format leaves out zero values.
uint64_t numOf(const pbMessage& m, int field) {
  auto it = m.find(field);
  return it == m.end() ? 0 : it->second.num;
}

// The whole gzip stream, or nothing while the file is incomplete.
std::optional<std::string> gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress and Z_BUF_ERROR once cut-off input runs dry, so a
  // partial, empty or missing file ends the loop without Z_STREAM_END.
  while (rc == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

struct profile {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sampleTypes;
  std::vector<std::vector<uint64_t>> samples;   // location ids
  std::map<uint64_t, uint64_t> addresses;       // location id -> address
  std::map<uint64_t, pbMessage> mappings;       // by id
  uint64_t period = 0, timeNanos = 0;
};

std::optional<profile> readProfile(const std::string& path) {
  auto raw = gunzip(readFile(path));
  if (!raw) return std::nullopt;
  auto top = decode(*raw);
  if (!top) return std::nullopt;
  profile p;
  // Strings are gathered before the sample types, which refer to their text by index into this
  // list.
  for (auto [it, end] = top->equal_range(6); it != end; ++it) p.strings.push_back(it->second.bytes);
  auto text = [&](uint64_t i) { return i < p.strings.size() ? p.strings[i] : "?"; };
  for (auto [it, end] = top->equal_range(1); it != end; ++it) {
    auto vt = decode(it->second.bytes);
    if (!vt) return std::nullopt;
    p.sampleTypes.emplace_back(text(numOf(*vt, 1)), text(numOf(*vt, 2)));
  }
  for (auto [it, end] = top->equal_range(2); it != end; ++it) {
    auto s = decode(it->second.bytes);
    if (!s || !s->count(1)) return std::nullopt;
    p.samples.push_back(packed(s->find(1)->second.bytes));
  }
  for (auto [it, end] = top->equal_range(3); it != end; ++it) {
    auto m = decode(it->second.bytes);
    if (!m) return std::nullopt;
    p.mappings[numOf(*m, 1)] = *m;
  }
  for (auto [it, end] = top->equal_range(4); it != end; ++it) {
    auto l = decode(it->second.bytes);
    if (!l) return std::nullopt;
    p.addresses[numOf(*l, 1)] = numOf(*l, 3);
  }
  p.period = numOf(*top, 12);
  p.timeNanos = numOf(*top, 9);
  return p;
}

// ASSERT returns from this function only, which is why it must return void; the calling test
// carries on.
void expectWellFormed(const profile& p) {
  ASSERT_FALSE(p.strings.empty());
  EXPECT_EQ(p.strings[0], "");
  EXPECT_FALSE(p.sampleTypes.empty());
  for (auto& [type, unit] : p.sampleTypes) EXPECT_TRUE(!type.empty() && !unit.empty());
  EXPECT_GT(p.period, 0u);
  EXPECT_GT(p.timeNanos, 0u);
  for (auto& ids : p.samples)
    for (uint64_t id : ids) {
      ASSERT_TRUE(p.addresses.count(id)) << "sample names a missing location " << id;
      EXPECT_NE(p.addresses.at(id), 0u);
    }
}

std::atomic<uint64_t> sink;

void spin(const std::atomic<bool>& stop) {
  uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed))
    for (int i = 0; i < 10000; i++) x = x * 6364136223846793005u + 1442695040888963407u;
  // Storing the result makes the loop's work observable, so the compiler can't drop it.
  sink = x;
}

TEST(Profile, RecordsEveryThreadIntoOneFileAtATime) {
  std::string dir = tempDir("prof");
  scratch = dir + "/missing";
  EXPECT_EQ(profileFor(0.3), "") << "scratch without the directory";

  scratch = dir;
  std::atomic<bool> stop{false};
  std::thread busy(spin, std::cref(stop));
  std::string path = profileFor(0.3);
  EXPECT_EQ(path, dir + "/helper.prof");
  // profileFor returns before its recording ends, so a call right behind it is refused with an
  // empty path and the file has to be polled for.
  EXPECT_EQ(profileFor(0.3), "") << "a second profile while the first records";
  std::optional<profile> p;
  EXPECT_TRUE(eventually([&] { return (p = readProfile(path)).has_value(); }, 20));
  // The thread is joined before the ASSERT below: leaving the test with it still joinable would
  // terminate the program.
  stop = true;
  busy.join();
  ASSERT_TRUE(p);
  expectWellFormed(*p);
  EXPECT_FALSE(p->samples.empty());

  char self[4096];
  // readlink adds no terminating null, so the path is built from n.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  std::set<uint64_t> exeMappings;
  for (auto& [id, m] : p->mappings) {
    auto name = m.find(5);
    if (name != m.end() && name->second.num < p->strings.size() &&
        p->strings[name->second.num] == std::string(self, size_t(n)))
      exeMappings.insert(id);
  }
  EXPECT_FALSE(exeMappings.empty()) << "no mapping of the test program";
  // The spinning thread's code must show up: addresses fall inside the program's mapping.
  bool inExe = false;
  // Fields 2 and 3 of a mapping are its start and its end, the end itself being outside.
  for (auto& [id, addr] : p->addresses)
    for (uint64_t m : exeMappings)
      inExe |= addr >= numOf(p->mappings[m], 2) && addr < numOf(p->mappings[m], 3);
  EXPECT_TRUE(inExe);

  // Once done, the next profile starts; a zero-length one is still a whole file.
  std::string again;
  EXPECT_TRUE(eventually([&] { return !(again = profileFor(0)).empty(); }, 20));
  std::optional<profile> zero;
  EXPECT_TRUE(eventually([&] { return (zero = readProfile(again)).has_value(); }, 20));
  if (zero) expectWellFormed(*zero);
  removeTree(dir);
}

}  // namespace
}  // namespace vorn
