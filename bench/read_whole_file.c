/* SPDX-License-Identifier: MIT */
/* The least a program that reads a small file costs: start, open it, read
 * it whole, exit. kwi's start-up is measured against it. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char block[4096];
    ssize_t n;
    int fd;
    if (argc != 2 || (fd = open(argv[1], O_RDONLY)) < 0)
        return 1;
    while ((n = read(fd, block, sizeof block)) > 0) {
    }
    close(fd);
    return n < 0;
}
