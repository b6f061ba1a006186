#include "platform/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace orv::platform {

PrivateFolder check_private_folder(const std::string& path, uid_t uid) {
    PrivateFolder out;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        out.error_number = errno;
        out.fault = errno == ENOENT ? PrivateFolder::Fault::Missing : PrivateFolder::Fault::Unreadable;
        return out;
    }
    if (S_ISLNK(st.st_mode))
        out.fault = PrivateFolder::Fault::Link;
    else if (!S_ISDIR(st.st_mode))
        out.fault = PrivateFolder::Fault::NotAFolder;
    else if (st.st_uid != uid)
        out.fault = PrivateFolder::Fault::OtherOwner;
    else if ((st.st_mode & 077) != 0)
        out.fault = PrivateFolder::Fault::OpenToOthers;
    else
        out.fault = PrivateFolder::Fault::None;
    return out;
}

PrivateFolder make_private_folder(const std::string& path, uid_t uid) {
    // mkdir never follows a link at `path` and fails on anything there; what
    // stands there is then judged by the check alone.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        PrivateFolder out;
        out.fault = PrivateFolder::Fault::NotMade;
        out.error_number = errno;
        return out;
    }
    return check_private_folder(path, uid);
}

}  // namespace orv::platform
