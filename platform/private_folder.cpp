#include "platform/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace orv::platform {
namespace {

using Fault = PrivateFolder::Fault;

PrivateFolder fault_of(Fault fault, int error = 0) {
    PrivateFolder out;
    out.fault = fault;
    out.error_number = error;
    return out;
}

// What stands at `path` when it could not be opened as a folder (`error`):
// only for the words; nothing is used on the strength of this look.
PrivateFolder why_not_opened(const std::string& path, int error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fault_of(errno == ENOENT ? Fault::Missing : Fault::Unreadable, errno);
    if (S_ISLNK(st.st_mode)) return fault_of(Fault::Link);
    if (!S_ISDIR(st.st_mode)) return fault_of(Fault::NotAFolder);
    // A folder again by now: whatever stood there when it was opened failed.
    return fault_of(Fault::Unreadable, error);
}

}  // namespace

PrivateFolder check_private_folder(const std::string& path, uid_t uid) {
    // O_PATH: the user's own folder needs no read right to be used, and a
    // FIFO or device there is never opened for real.
    OwnedFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return why_not_opened(path, errno);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fault_of(Fault::Unreadable, errno);
    if (S_ISLNK(st.st_mode)) return fault_of(Fault::Link);
    if (!S_ISDIR(st.st_mode)) return fault_of(Fault::NotAFolder);
    if (st.st_uid != uid) return fault_of(Fault::OtherOwner);
    if ((st.st_mode & 077) != 0) return fault_of(Fault::OpenToOthers);
    PrivateFolder out = fault_of(Fault::None);
    out.folder = std::move(fd);
    return out;
}

PrivateFolder make_private_folder(const std::string& path, uid_t uid) {
    // mkdir never follows a link at `path` and fails on anything there; what
    // stands there is then judged by the check alone.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fault_of(Fault::NotMade, errno);
    return check_private_folder(path, uid);
}

}  // namespace orv::platform
