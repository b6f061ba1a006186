#pragma once
// A folder that only its user can write: the place for files whose name
// must not be taken or read by another account (a socket, a lock). Checked
// without following links, as a careful terminal multiplexer checks its
// own; a folder that fails is reported, never changed or taken over.
#include <sys/types.h>

#include <string>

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
    bool usable() const { return fault == Fault::None; }
};

// Looks at `path` as it stands (lstat): usable only when it is a folder
// owned by `uid`, not a link, with mode & 077 == 0.
PrivateFolder check_private_folder(const std::string& path, uid_t uid);

// Makes `path` with mode 0700 when it is missing (its parent must exist),
// then checks it as check_private_folder does. Never changes the mode or the
// owner of what it finds.
PrivateFolder make_private_folder(const std::string& path, uid_t uid);

}  // namespace orv::platform
