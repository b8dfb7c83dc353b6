// Commit's journal: keys of files replaced by a commit that did not finish, so that a later one
// knows them by their new keys. It lives with the host's own state, never in the scratch share
// (which the guest writes), and is still read as untrusted: bounded, line by line, and lines
// that don't hold two plausible keys are passed over.
#include "host_commit_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "rpc.h"

namespace vorn {

namespace {

constexpr size_t journalCap = 16 << 20;   // far beyond what one commit writes
constexpr size_t lineCap = 1024;

// Keys are ours: hexadecimal numbers joined by ":" and ".", and a "g" before a generation.
bool plausibleKey(const std::string& k) {
  if (k.empty() || k.size() > 128) return false;
  for (char c : k)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != 'g') return false;
  return true;
}

// Opens the journal without following a link or blocking; a regular file or nothing.
int openJournal(int flags, ufd& fd) {
  int f = ::open(journalPath().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (f < 0) return errno == ELOOP ? EINVAL : errno;
  fd.reset(f);
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) < 0) return errno;
  return 0;
}

}  // namespace

std::string journalPath() {
  // Named after the control socket, so that hosts sharing a state directory keep apart.
  std::string stem = nameOf(hostCfg.control);
  if (stem.ends_with(".sock")) stem.resize(stem.size() - 5);
  return hostCfg.state + "/" + stem + ".commit";
}

int loadJournal(std::unordered_map<std::string, std::string>& out, std::string& problem) {
  out.clear();
  ufd fd;
  if (int err = openJournal(O_RDONLY, fd)) {
    if (err == ENOENT) return 0;
    problem = journalPath() + ": " + (err == EINVAL ? std::string("not a regular file") : strerror(err));
    return err;
  }
  std::string text;
  if (int err = readAll(fd.get(), journalCap, text)) {
    problem = journalPath() + ": " + (err == EFBIG ? std::string("too large to be a journal") : strerror(err));
    return err;
  }
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) break;   // a line cut short by a crash
    std::string_view line = std::string_view(text).substr(i, nl - i);
    i = nl + 1;
    if (line.size() > lineCap) continue;
    json j = decodeLine(line);
    std::string k = str(j, "k"), now = str(j, "now");
    if (plausibleKey(k) && plausibleKey(now)) out[k] = now;
  }
  return 0;
}

int journalKey(const std::string& oldKey, const std::string& now) {
  ufd fd;
  if (int err = openJournal(O_WRONLY | O_APPEND | O_CREAT, fd)) return err;
  std::string line = encode(json{{"k", oldKey}, {"now", now}}) + "\n";
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n < 0) return errno;
  if (n != static_cast<ssize_t>(line.size())) return EIO;
  if (::fdatasync(fd.get()) < 0) return errno;
  return 0;
}

void clearJournal() { ::unlink(journalPath().c_str()); }

}  // namespace vorn
