// Whole-file reads and crash-safe whole-file writes (temporary file, sync,
// rename), run without the interpreter lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/random.hpp"
#include "base/fresh_memory.hpp"
#include "common.hpp"

namespace vantreo::python {

namespace {

// As the kernel counts symbolic links met while resolving one path.
constexpr int kMaxLinkHops = 40;

IoFailure failure(int err) { return IoFailure{err, {}}; }

IoFailure close_keep_errno(int fd) noexcept {
  int saved = errno;
  ::close(fd);
  return failure(saved);
}

IoFailure not_regular(const struct stat& st) {
  const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                                            : "not a regular file";
  return IoFailure{EINVAL, fmt::format("the path names {}, not a regular file", kind)};
}

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Follows symbolic links to the file `path` finally names, which need not
// exist (a dangling link names its target). A relative link target is taken
// from the link's own folder.
IoFailure final_target(const std::string& path, std::string& out) {
  out = path;
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(out.c_str(), &lst) < 0) {
      if (errno == ENOENT) return {};
      return failure(errno);
    }
    if (!S_ISLNK(lst.st_mode)) return {};
    if (hops == kMaxLinkHops) return failure(ELOOP);
    std::string link(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(out.c_str(), link.data(), link.size());
    if (n < 0) return failure(errno);
    if (static_cast<std::size_t>(n) >= link.size()) return failure(ENAMETOOLONG);  // changed under us
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return failure(ENOENT);
    if (link.front() != '/') {
      std::size_t slash = out.rfind('/');
      link = slash == std::string::npos ? link : out.substr(0, slash + 1) + link;
    }
    out = std::move(link);
  }
}

// "." + name + ".tmp-" + 12 random digits, with the name cut (at a character
// boundary) where that would pass the folder's limit on a name's length: the
// temporary name is then no longer than the target's, so it fits wherever
// the target's name does.
std::string temporary_name(const std::string& dir, const std::string& name) {
  constexpr std::size_t kAdded = 18;
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  std::size_t keep = name.size();
  if (name.size() + kAdded > static_cast<std::size_t>(limit > 0 ? limit : 255)) {
    keep = name.size() > kAdded ? name.size() - kAdded : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  return "." + name.substr(0, keep) + ".tmp-" + base::random_hex(12);
}

IoFailure write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

IoFailure read_whole_file(const std::string& path, std::uint64_t max_bytes, std::string& out) noexcept {
  if (path.find('\0') != std::string::npos) return failure(-1);
  try {
    // Non-blocking, so a FIFO without a writer cannot hold the open; the
    // flag means nothing to the regular file that is all we read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return failure(errno);
    struct stat st {};
    if (::fstat(fd, &st) < 0) return close_keep_errno(fd);
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return failure(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return not_regular(st);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto too_big = [&](std::uint64_t n) {
      return IoFailure{EFBIG, fmt::format("the file holds {} bytes, more than the largest package ({} bytes)", n,
                                          max_bytes)};
    };
    if (size > max_bytes) {
      ::close(fd);
      return too_big(size);
    }
    // Read straight into the buffer, mapping each slice's pages at once.
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    out.clear();
    std::size_t len = 0;
    for (;;) {
      if (len == out.size()) {
        // One byte past the size finds the end without growing; a file
        // that grows meanwhile doubles the buffer.
        const std::uint64_t want = len == 0 ? size + 1 : len + std::max(len, kSlice);
        const std::uint64_t cap = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
        base::grow_uninitialized(out, static_cast<std::size_t>(std::min(want, cap)));
      }
      const std::size_t room = std::min(out.size() - len, kSlice);
      base::map_for_writing(out.data() + len, room);
      ssize_t n = ::read(fd, out.data() + len, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.resize(len);
        return close_keep_errno(fd);
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
      // A file that grows while it is read is held to the same bound.
      if (len > max_bytes) {
        ::close(fd);
        out.resize(len);
        return too_big(len);
      }
    }
    out.resize(len);
    ::close(fd);
    return {};
  } catch (const std::bad_alloc&) {
    return failure(ENOMEM);
  }
}

IoFailure write_file_atomically(const std::string& path, std::string_view data) noexcept {
  if (path.find('\0') != std::string::npos) return failure(-1);
  try {
    // Replace the file a symbolic link finally names, never the link itself.
    std::string target;
    if (auto f = final_target(path, target)) return f;
    struct stat st {};
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return failure(errno);
    if (exists && S_ISDIR(st.st_mode)) return failure(EISDIR);
    // A rename would replace a device, FIFO or socket with a regular file.
    if (exists && !S_ISREG(st.st_mode)) return not_regular(st);
    // A file the caller may not write stays as it is, as with an in-place write.
    if (exists && ::access(target.c_str(), W_OK) != 0) return failure(errno);

    const std::string dir = folder_of(target);
    std::size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string temp = prefix + temporary_name(dir, base);

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      return IoFailure{err, fmt::format("cannot create a temporary file in {}: {}", dir, std::strerror(err))};
    }
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    IoFailure err = write_all(fd, data);
    if (!err && ::fsync(fd) < 0) err = failure(errno);
    if (::close(fd) < 0 && !err) err = failure(errno);
    if (!err && ::rename(temp.c_str(), target.c_str()) < 0) err = failure(errno);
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
    return {};
  } catch (const std::bad_alloc&) {
    return failure(ENOMEM);
  }
}

}  // namespace vantreo::python
