#include "phone/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvi {

bool read_image_file(const std::string& path, uint32_t limit, std::vector<uint8_t>* bytes, std::string* error) {
  // 64-bit sizes, so that a file of 4 GiB or more is measured as it is; not
  // blocking, so that a FIFO with no writer is refused, not waited for.
  const int fd = open64(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat64 st {};
  std::string why;
  if (fstat64(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > limit)
    why = "the file has " + std::to_string(static_cast<uint64_t>(st.st_size)) + " bytes, more than the arena's " +
          std::to_string(limit);
  if (why.empty()) {
    bytes->resize(static_cast<size_t>(st.st_size));
    for (size_t got = 0; got < bytes->size();) {
      const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = n < 0 ? std::strerror(errno) : "the file got shorter while it was read";
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (why.empty()) return true;
  bytes->clear();
  *error = "cannot read " + path + ": " + why;
  return false;
}

}  // namespace korvi
