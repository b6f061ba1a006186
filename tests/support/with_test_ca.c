/* Runs a program in a mount namespace of its own in which the system's
 * certificate folder is the given folder, so that a program that trusts only
 * the system's store (libcurl as the launcher uses it) trusts a test server's
 * certificate, and nothing else on the machine changes.
 * Usage: with_test_ca <certificate folder> <program> [argument...]
 * Exits with 77 where the system allows no such namespace. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: with_test_ca <certificate folder> <program> [argument...]\n");
        return 64;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount(argv[1], "/etc/ssl/certs", NULL, MS_BIND, NULL) != 0) {
        perror("with_test_ca");
        return 77;
    }
    execv(argv[2], argv + 2);
    perror("with_test_ca: execv");
    return 127;
}
