/*
 * File helpers for the launcher's own files that never follow a symbolic link at the final name
 * and never block on a FIFO. Writes go either whole, through a temporary file renamed over the
 * target, or as one appended line; reads accept only regular files up to a size cap. Each check
 * that the target is a regular file is made with fstat on the opened descriptor, so nothing
 * swapped in between a lookup and the open is used. Failures come back as Status or Result with a
 * Spanish message that starts with the path, worded by open_failure and kind_of.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace orv::platform {
namespace {

// A write may take fewer bytes than asked, so it loops until all are written, retrying EINTR; on
// any other failure errno is left for the caller.
bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Why an open or a rename of `path` failed, in the words the log shows.
std::string open_failure(int err) {
    // O_NOFOLLOW makes opening a link fail with ELOOP, and a non-blocking write open of a FIFO
    // without a reader fails with ENXIO.
    if (err == ELOOP) return "es un enlace simbólico";
    if (err == EISDIR) return "es una carpeta";
    if (err == ENXIO) return "no es un archivo regular";
    return std::strerror(err);
}

// Used after fstat; when fstat itself failed, the zeroed mode falls to the last case.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "es una carpeta";
    if (S_ISFIFO(mode)) return "es una FIFO";
    return "no es un archivo regular";
}

}  // namespace

// For example, ("a", "b") and ("a/", "b") both give "a/b", and ("", "b") gives "b".
std::string join_path(std::string_view a, std::string_view b) {
    std::string out(a);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

bool create_dir_all(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    // Each prefix up to a slash is made in turn: "/x/y" skips the empty prefix, then makes "/x"
    // and "/x/y". EEXIST is accepted at every step.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
        pos = next + 1;
    }
    struct stat st {};
    // EEXIST also comes from a file of that name, so the whole path is checked to be a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status replace_file(const std::string& path, std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    const std::string prefix = "no se pudo escribir " + path + ": ";
    struct stat old {};
    const bool exists = ::fstatat(AT_FDCWD, path.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // Renaming a file over a folder fails anyway; saying so first leaves no
    // temporary file behind.
    if (exists && S_ISDIR(old.st_mode)) return fail(prefix + "es una carpeta");

    // The pid and the counter keep names apart across processes and threads, and O_EXCL makes a
    // clash fail rather than share a file. The file sits beside `path`, so the rename stays inside
    // one file system.
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(prefix + std::strerror(errno));
    // Only a regular file's permissions carry over: a link's would be its target's.
    if (exists && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
    int err = 0;
    if (!write_all(fd, bytes)) err = errno;
    // A failure first reported by close still cancels the rename.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return fail(prefix + open_failure(err));
    }
    return success();
}

Result<int> open_empty_file(const std::string& path) {
    struct stat old {};
    // A link or a FIFO is removed first; otherwise the O_NOFOLLOW open would fail on the link, or
    // would open the FIFO.
    if (::fstatat(AT_FDCWD, path.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(old.st_mode) &&
        !S_ISDIR(old.st_mode))
        ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    // Something created at `path` after the unlink is caught here, since only a regular file is
    // kept.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(kind_of(st.st_mode));
    }
    return fd;
}

Status append_line(const std::string& path, std::string_view line, int* cause) {
    const std::string prefix = "no se pudo escribir en " + path + ": ";
    auto said = [cause](int err) {
        if (cause) *cause = err;
    };
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        said(err);
        return fail(prefix + open_failure(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        said(S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
        return fail(prefix + kind_of(st.st_mode));
    }
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    bool ok = write_all(fd, buf);
    // errno is taken before close, which could change it.
    int err = errno;
    ::close(fd);
    if (!ok) {
        said(err);
        return fail(prefix + std::strerror(err));
    }
    return success();
}

Result<FileContent> read_regular_file(const std::string& path, std::size_t max_bytes) {
    const std::string prefix = "no se pudo leer " + path + ": ";
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(prefix + open_failure(errno));
    FileContent out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(prefix + kind_of(st.st_mode));
    }
    // The size from fstat rejects a large file before any read; the loop below checks again.
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return fail(prefix + "es demasiado grande");
    }
    out.modified = st.st_mtim;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(prefix + std::strerror(err));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return fail(prefix + "es demasiado grande");
        }
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string own_executable_folder() {
    char buf[PATH_MAX];
    // readlink adds no terminator, and n equal to the buffer's free space may mean a cut path. For
    // "/opt/b/orv" this gives "/opt/b"; for "/orv", "/".
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    const std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace orv::platform
