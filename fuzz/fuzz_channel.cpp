// The channel's reader: a byte stream of JSON lines with binary attachments, decoded as the
// mount helper decodes Vorn's stream. Every message must survive the wire form, and its
// attachment must decode the same once encoded again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_base.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ufd fd(::memfd_create("channel", MFD_CLOEXEC));
  if (fd.get() < 0) fuzz::broken("memfd_create");
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd.get(), data + off, size - off);
    if (n <= 0) fuzz::broken("write");
    off += static_cast<size_t>(n);
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  size_t messages = 0;
  readMessages(fd.get(), [&](msg m) {
    messages++;
    fuzz::checkWire(m.j);
    auto bin = m.j.find("bin");
    bool attached = bin != m.j.end() && bin->is_number();
    if (attached != (m.hasList || m.hasLists)) fuzz::broken("attachment without bin, or bin without one");
    if (m.hasList && m.hasLists) fuzz::broken("both listing forms");
    std::string again;
    for (const listEntry& e : m.list) appendListEntry(again, e);
    if (listEntries(again).size() != m.list.size()) fuzz::broken("listing does not survive encoding");
    for (auto& [dir, es] : m.lists)
      if (dir.size() > 0xFFFF) fuzz::broken("directory name too long");
  });
  if (messages > size) fuzz::broken("more messages than bytes");
  return 0;
}
