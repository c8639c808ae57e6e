// Whole-file reads and crash-safe whole-file writes (temporary file, sync,
// rename), run without the interpreter lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/random.hpp"
#include "common.hpp"

namespace vantreo::python {

namespace {

int close_keep_errno(int fd) noexcept {
  int saved = errno;
  ::close(fd);
  return saved;
}

}  // namespace

int read_whole_file(const std::string& path, std::string& out) noexcept {
  if (path.find('\0') != std::string::npos) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) < 0) return close_keep_errno(fd);
  if (S_ISDIR(st.st_mode)) { ::close(fd); return EISDIR; }
  try {
    out.clear();
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return close_keep_errno(fd);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return ENOMEM;
  }
  ::close(fd);
  return 0;
}

int write_file_atomically(const std::string& path, std::string_view data) noexcept {
  if (path.find('\0') != std::string::npos) return -1;
  try {
    // Replace the file a symbolic link points to, not the link itself.
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved)) target = resolved;
    }
    struct stat st {};
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return EISDIR;
    // A file the caller may not write stays as it is, as with an in-place write.
    if (exists && ::access(target.c_str(), W_OK) != 0) return errno;

    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string temp = prefix + "." + base + ".tmp-" + base::random_hex(12);

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = 0;
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) < 0) err = errno;
    if (::close(fd) < 0 && !err) err = errno;
    if (!err && ::rename(temp.c_str(), target.c_str()) < 0) err = errno;
    if (err) {
      ::unlink(temp.c_str());
      return err;
    }
    // Make the rename itself durable; a failure here loses nothing.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace vantreo::python
