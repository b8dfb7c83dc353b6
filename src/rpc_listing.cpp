// Kind codes, attribute records and the binary listing formats: pure functions, no locks.
#include "rpc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stats.h"

namespace vorn {

// Turns what Vorn says about base entries into attr records and stat fields, and reads and writes
// the packed listings. JSON objects go through attrOf. Packed bytes go through manyListings, which
// cuts them into one block per directory, and then through the listing constructor, which checks
// every record once and keeps its offset, so the accessors can decode on demand without checking
// lengths again. The append functions write the layout that these readers expect, so a change to
// one side needs the same change on the other.
uint8_t kindOf(uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000: return 1;
    case 0120000: return 2;
    default: return 0;
  }
}

// Not a full inverse of kindOf: a socket or device mode becomes kind 0 there and comes back here
// as a regular file.
uint32_t modeOf(uint8_t kind) {
  switch (kind) {
    case 1: return 0040000;
    case 2: return 0120000;
    default: return 0100000;
  }
}

const char* kindName(uint8_t kind) {
  switch (kind) {
    case 1: return "dir";
    case 2: return "link";
    default: return "file";
  }
}

namespace {

// A whole number as JSON gives it, read exactly: a double would lose the low digits of an inode
// number or of a time in nanoseconds. False when absent, not a number, or out of [lo, hi].
bool whole(const json& o, const char* key, int64_t lo, uint64_t hi, uint64_t& out) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  if (it == o.end()) return false;
  // Unsigned goes first because is_number_integer also holds for unsigned values, and one above
  // INT64_MAX would turn negative if read as int64_t. A float such as 5.0 matches neither test and
  // is refused.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > hi) return false;
    out = v;
    return true;
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    // The v > 0 test keeps negatives away from the unsigned comparison, where -1 would become the
    // largest uint64_t and fail any smaller hi.
    if (v < lo || (v > 0 && static_cast<uint64_t>(v) > hi)) return false;
    // A negative value leaves in two's complement; attrOf casts the times back to int64_t, which
    // restores the sign.
    out = static_cast<uint64_t>(v);
    return true;
  }
  return false;
}

}  // namespace

attr attrOf(const json& o) {
  attr a;
  std::string k = str(o, "kind");
  a.kind = k == "dir" ? 1 : k == "link" ? 2 : 0;
  double mode = num(o, "mode");
  a.mode = std::isfinite(mode) && std::fabs(mode) < 9.2e18
               ? static_cast<uint32_t>(static_cast<int64_t>(mode))
               : 0;
  double size = num(o, "size");
  // The bound lies just under 2^64, so the cast is defined; a negative, NaN or larger size becomes
  // 0.
  a.size = size > 0 && size < 1.8e19 ? static_cast<uint64_t>(size) : 0;
  // The presence of "size" alone decides whether the record counts as carrying attributes.
  a.has = o.is_object() && o.contains("size");
  a.mtime = num(o, "mtime");
  a.backing = str(o, "backing");
  a.key = str(o, "k");
  a.sealed = boolean(o, "sealed");
  a.fixed = boolean(o, "fixed");
  uint64_t v = 0, g = 0;
  if (whole(o, "ino", 0, UINT64_MAX, v)) a.ino = v;
  // Owner fields are taken only as a pair: with either missing or out of range, owned stays false
  // and fill leaves st_uid and st_gid as they were.
  if (whole(o, "uid", 0, UINT32_MAX, v) && whole(o, "gid", 0, UINT32_MAX, g)) {
    a.owned = true;
    a.uid = static_cast<uint32_t>(v);
    a.gid = static_cast<uint32_t>(g);
  }
  if (whole(o, "mtime_ns", INT64_MIN, INT64_MAX, v)) a.mtimeNs = static_cast<int64_t>(v);
  if (whole(o, "ctime_ns", INT64_MIN, INT64_MAX, v)) a.ctimeNs = static_cast<int64_t>(v);
  return a;
}

namespace {

timespec nsTime(int64_t ns) { return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

}  // namespace

void fill(const attr& a, struct stat& st) {
  switch (a.kind) {
    case 1:
      st.st_mode = a.mode | 0040000;
      st.st_nlink = 2;
      break;
    case 2:
      st.st_mode = 0120777;
      st.st_nlink = 1;
      break;
    default:
      st.st_mode = a.mode | 0100000;
      st.st_nlink = 1;
  }
  st.st_size = static_cast<off_t>(a.size);
  // Rounded up to 512-byte units: 513 bytes give 1024 / 512 = 2 blocks, and 0 bytes give 0.
  st.st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
  // Times before the epoch (or not numbers) show as the epoch.
  double t = std::isfinite(a.mtime) && a.mtime > 0 ? std::fmin(a.mtime, 9.2e9) : 0;
  double secs = std::trunc(t);
  // 1.5 gives 1 s and 500000000 ns. The cap keeps tv_nsec below one full second should the
  // multiplication round up.
  timespec ts{static_cast<time_t>(secs), std::min(static_cast<long>((t - secs) * 1e9), 999999999L)};
  if (a.mtimeNs > 0) ts = nsTime(a.mtimeNs);
  // All three times start from the modification time; only ctime is then replaced, when an exact
  // one came.
  st.st_atim = st.st_mtim = st.st_ctim = ts;
  if (a.ctimeNs > 0) st.st_ctim = nsTime(a.ctimeNs);
  if (a.owned) {
    st.st_uid = a.uid;
    st.st_gid = a.gid;
  }
  st.st_ino = a.ino;
  st.st_blksize = 4096;
}

namespace {

bool plainName(std::string_view n) {
  // The explicit length 2 makes the NUL part of the searched set; a plain literal would end before
  // it.
  return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Flag bit 4 of a record with attributes: the base's own status follows the key (inode number,
// uid, gid, mtime and ctime in nanoseconds).
constexpr size_t statBytes = 32;

template <typename T>
T le(const char* p) {
  // Copied rather than cast, since names of any length leave the fields unaligned.
  T v;
  memcpy(&v, p, sizeof v);   // the wire is little-endian, as is every target of this code
  return v;
}

template <typename T>
void putLe(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// A record is a 2-byte name length, the name, a kind byte and a flags byte, so "ab" without
// attributes takes 2 + 2 + 1 + 1 = 6 bytes. Since i moves only past records that fit, b.size() - i
// cannot wrap. Offsets are kept instead of pointers, so they stay right when the listing is copied
// or moved.
listing::listing(std::string bytes) : bytes_(std::move(bytes)) {
  std::string_view b = bytes_;
  size_t i = 0;
  while (b.size() - i >= 4) {
    size_t n = le<uint16_t>(b.data() + i);
    if (b.size() - i < n + 4) break;
    size_t rec = 4 + n;
    if (static_cast<uint8_t>(b[i + 3 + n]) & 1) {
      size_t rest = b.size() - i - rec;
      // The fixed part is mode 4, size 8, mtime 8 and the backing length 2, which makes 22 bytes.
      // Each length must be known to lie inside the input before it is read, hence the staged
      // checks.
      if (rest < 22) break;
      const char* p = b.data() + i + rec;
      size_t blen = le<uint16_t>(p + 20);
      if (rest < blen + 24) break;
      size_t klen = le<uint16_t>(p + 22 + blen);
      if (rest - 24 - blen < klen) break;
      rec += 24 + blen + klen;
      if (static_cast<uint8_t>(b[i + 3 + n]) & 16) {
        if (rest - 24 - blen - klen < statBytes) break;
        rec += statBytes;
      }
    }
    // One bad name must not cost the directory: it is left out, and never reaches the kernel.
    if (plainName(b.substr(i + 2, n))) {
      at_.push_back(i);
    } else {
      count("list.badname");
      whole_ = false;
    }
    // Also done for a name left out, since its length was sound and the next record starts right
    // after it.
    i += rec;
  }
  // Bytes left over mean the last record was cut short; empty input still counts as whole.
  if (i != b.size()) whole_ = false;
}

// The view points into bytes_, so it must not outlive the listing; i must be below size().
std::string_view listing::name(size_t i) const {
  const char* p = bytes_.data() + at_[i];
  return {p + 2, le<uint16_t>(p)};
}

uint8_t listing::kind(size_t i) const {
  uint8_t k = static_cast<uint8_t>(bytes_[at_[i] + 2 + le<uint16_t>(bytes_.data() + at_[i])]);
  // An unknown kind code reads as a file.
  return k <= 2 ? k : 0;
}

bool listing::has(size_t i) const {
  return static_cast<uint8_t>(bytes_[at_[i] + 3 + le<uint16_t>(bytes_.data() + at_[i])]) & 1;
}

attr listing::attrAt(size_t i) const {
  const char* r = bytes_.data() + at_[i];
  size_t n = le<uint16_t>(r);
  attr a;
  a.kind = kind(i);
  uint8_t flags = static_cast<uint8_t>(r[3 + n]);
  a.sealed = flags & 2;
  a.pkg = flags & 4;
  a.fixed = flags & 8;
  // Sealed, pkg and fixed are valid even for a bare entry, so they are read before this return.
  if (!(flags & 1)) return a;
  const char* p = r + 4 + n;
  size_t blen = le<uint16_t>(p + 20);
  a.has = true;
  a.mode = le<uint32_t>(p);
  a.size = le<uint64_t>(p + 4);
  a.mtime = le<double>(p + 12);
  a.backing.assign(p + 22, blen);
  size_t klen = le<uint16_t>(p + 22 + blen);
  a.key.assign(p + 24 + blen, klen);
  if (!(flags & 16)) return a;
  // The status block holds ino at 0, uid at 8, gid at 12, mtime at 16 and ctime at 24, filling
  // statBytes.
  const char* x = p + 24 + blen + klen;
  a.ino = le<uint64_t>(x);
  a.owned = true;
  a.uid = le<uint32_t>(x + 8);
  a.gid = le<uint32_t>(x + 12);
  a.mtimeNs = le<int64_t>(x + 16);
  a.ctimeNs = le<int64_t>(x + 24);
  return a;
}

std::vector<listEntry> listing::all() const {
  std::vector<listEntry> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); i++) out.push_back((*this)[i]);
  return out;
}

std::vector<listEntry> listEntries(std::string_view b) { return listing(std::string(b)).all(); }

std::map<std::string, listing> manyListings(std::string_view b) {
  std::map<std::string, listing> out;
  size_t i = 0;
  while (b.size() - i >= 2) {
    size_t p = le<uint16_t>(b.data() + i);
    // The 7 bytes are the path length (2), the status (1) and the listing length (4). A path of 2
    // bytes with a 6-byte listing takes 15 in all.
    if (b.size() - i < p + 7) break;
    uint8_t status = static_cast<uint8_t>(b[i + 2 + p]);
    size_t l = le<uint32_t>(b.data() + i + 3 + p);
    if (b.size() - i - 7 - p < l) break;
    // A directory with a nonzero status gets no entry, which sets it apart from an empty one,
    // present with an empty listing. A repeated path keeps its last block.
    if (status == 0) out[std::string(b.data() + i + 2, p)] = listing(std::string(b.substr(i + 7 + p, l)));
    i += 7 + p + l;
  }
  return out;
}

void appendListEntry(std::string& out, const listEntry& e) {
  // Length field and copied bytes use the same capped value, so an overlong string is cut at 65535
  // bytes and the following fields stay aligned with what the reader expects.
  auto cap16 = [](size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)); };
  uint16_t n = cap16(e.name.size());
  putLe<uint16_t>(out, n);
  out.append(e.name.data(), n);
  out += static_cast<char>(e.a.kind);
  // The base's own status goes as one block, after the key, where there is an inode number.
  bool st = e.a.has && e.a.ino != 0;
  uint8_t flags = (e.a.has ? 1 : 0) | (e.a.sealed ? 2 : 0) | (e.a.pkg ? 4 : 0) | (e.a.fixed ? 8 : 0) | (st ? 16 : 0);
  out += static_cast<char>(flags);
  if (!e.a.has) return;
  putLe<uint32_t>(out, e.a.mode);
  putLe<uint64_t>(out, e.a.size);
  putLe<double>(out, e.a.mtime);
  uint16_t blen = cap16(e.a.backing.size());
  putLe<uint16_t>(out, blen);
  out.append(e.a.backing.data(), blen);
  uint16_t klen = cap16(e.a.key.size());
  putLe<uint16_t>(out, klen);
  out.append(e.a.key.data(), klen);
  if (!st) return;
  putLe<uint64_t>(out, e.a.ino);
  putLe<uint32_t>(out, e.a.uid);
  putLe<uint32_t>(out, e.a.gid);
  putLe<int64_t>(out, e.a.mtimeNs);
  putLe<int64_t>(out, e.a.ctimeNs);
}

// Here listing is a run of bytes already encoded by appendListEntry, not the class of that name.
void appendListingBlock(std::string& out, std::string_view dir, uint8_t status, std::string_view listing) {
  uint16_t p = static_cast<uint16_t>(std::min<size_t>(dir.size(), 0xFFFF));
  putLe<uint16_t>(out, p);
  out.append(dir.data(), p);
  out += static_cast<char>(status);
  putLe<uint32_t>(out, static_cast<uint32_t>(listing.size()));
  out.append(listing);
}

}  // namespace vorn
