#pragma once
// A folder that only its user can write: the place for files whose name
// must not be taken or read by another account (a socket, a lock). Checked
// without following links, as a careful terminal multiplexer checks its
// own; a folder that fails is reported, never changed or taken over.
//
// The check is made on an open descriptor of the folder, and a usable folder
// comes with that descriptor: what is made in it afterwards goes through the
// descriptor (openat, a socket bound relative to it), never through the path
// again. A parent that another account can write lets that account swap what
// stands at the path at any moment; the descriptor still names the folder
// that was checked.
#include <sys/types.h>

#include <string>

#include "platform/owned_fd.hpp"

namespace orv::platform {

struct PrivateFolder {
    enum class Fault {
        None,          // a folder of `uid` with no group or other rights
        Missing,       // nothing there
        Link,          // a symbolic link stands there
        NotAFolder,    // something else that is not a folder
        OtherOwner,    // a folder of another user
        OpenToOthers,  // the group or others have rights on it
        Unreadable,    // it could not be looked at (error_number)
        NotMade,       // it could not be made (error_number)
    };
    Fault fault = Fault::Missing;
    int error_number = 0;
    // None: the folder as it was checked, open with O_PATH (it lends itself
    // to the *at calls and to fstat, not to reading).
    OwnedFd folder;
    bool usable() const { return fault == Fault::None; }
};

// Opens `path` without following a link there (O_NOFOLLOW | O_DIRECTORY) and
// judges what was opened (fstat): usable only when it is a folder owned by
// `uid` with mode & 077 == 0. The path is looked at once more only to name
// what it holds when it cannot be opened as a folder.
PrivateFolder check_private_folder(const std::string& path, uid_t uid);

// Makes `path` with mode 0700 when it is missing (its parent must exist),
// then checks it as check_private_folder does. Never changes the mode or the
// owner of what it finds.
PrivateFolder make_private_folder(const std::string& path, uid_t uid);

}  // namespace orv::platform
