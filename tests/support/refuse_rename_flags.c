/* Preloaded into a program, makes the C library's renameat2 behave as on a
 * file system that takes no rename flags (NFS, 9p, ecryptfs, FUSE): any flag
 * is refused with EINVAL; without flags it renames as renameat does. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return renameat(olddirfd, oldpath, newdirfd, newpath);
}
