/* Runs a program with a folder mounted over itself by bindfs (a FUSE file
 * system packaged in Debian that refuses rename flags, as NFS, 9p and
 * ecryptfs do), in a mount namespace of its own: the program sees the same
 * files through FUSE, nothing else on the machine changes. Once the program
 * has ended, a watcher of its own detaches the mount and bindfs ends.
 * Usage: on_bindfs <folder> <program> [argument...]
 * Exits with 77, the refusal on standard error, where the system allows no
 * mount namespace or no FUSE mount. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* Waits for the process `pid` to end, then detaches the mount at `folder`. */
static void watch(pid_t pid, const char* folder) {
    setsid();
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        while (kill(pid, 0) == 0) usleep(100 * 1000);
    }
    umount2(folder, MNT_DETACH);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: on_bindfs <folder> <program> [argument...]\n");
        return 64;
    }
    const char* folder = argv[1];
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
        fprintf(stderr, "on_bindfs: no mount namespace here: %s\n", strerror(errno));
        return 77;
    }
    /* bindfs in the background once mounted, with an environment of its own. */
    pid_t mounter = fork();
    if (mounter < 0) {
        perror("on_bindfs: fork");
        return 70;
    }
    if (mounter == 0) {
        char* const args[] = {"bindfs", (char*)folder, (char*)folder, NULL};
        char* const env[] = {"PATH=/usr/bin:/bin", NULL};
        execve("/usr/bin/bindfs", args, env);
        fprintf(stderr, "on_bindfs: bindfs: %s\n", strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (waitpid(mounter, &status, 0) != mounter || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "on_bindfs: bindfs could not mount %s (a FUSE mount is refused here)\n", folder);
        return 77;
    }
    /* The watcher is no child of the program: twice forked. */
    const pid_t program = getpid();
    pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) {
            watch(program, folder);
            _exit(0);
        }
        _exit(0);
    }
    if (middle > 0) waitpid(middle, NULL, 0);
    execv(argv[2], argv + 2);
    perror("on_bindfs: execv");
    return 127;
}
