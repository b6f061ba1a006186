/* Runs a program in a mount namespace of its own in which the system's
 * certificate folder is the given folder, so that a program that trusts only
 * the system's store (libcurl as the launcher uses it) trusts a test server's
 * certificate, and nothing else on the machine changes.
 * Usage: with_test_ca <certificate folder> <program> [argument...]
 * Exits with 77 where the system refuses the namespace or its mounts (not
 * permitted, not built in, not allowed here), with 70 when a step fails for
 * any other cause; each says which step and why on standard error. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

enum { kRefused = 77, kFailed = 70 };

/* What a machine without the right answers. */
static int refusal(int err) { return err == EPERM || err == ENOSYS || err == EINVAL; }

static int failed(const char* step) {
    const int err = errno;
    fprintf(stderr, "with_test_ca: %s: %s\n", step, strerror(err));
    return refusal(err) ? kRefused : kFailed;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: with_test_ca <certificate folder> <program> [argument...]\n");
        return 64;
    }
    if (unshare(CLONE_NEWNS) != 0) return failed("unshare");
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return failed("making / private");
    if (mount(argv[1], "/etc/ssl/certs", NULL, MS_BIND, NULL) != 0)
        return failed("binding the certificate folder over /etc/ssl/certs");
    execv(argv[2], argv + 2);
    perror("with_test_ca: execv");
    return 127;
}
