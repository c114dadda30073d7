/* SPDX-License-Identifier: MIT */
/* A plain C99 program that uses Kwi as installed (or as built for another C
 * library): it writes an entry, reads it back, finds it through KWIAUTHORITY
 * with both lookups, and takes and releases the lock. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kwi.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const char *path = argv[1];
    KwiAuth entry = {258, 5, "lab-7", 1, "0", 10, "AUTH-ALPHA", 4, "\x01\x02\x03\x04"};
    FILE *out = fopen(path, "wb");
    if (out == NULL || !KwiWriteAuth(out, &entry) || fclose(out) != 0)
        return 1;

    FILE *in = fopen(path, "rb");
    KwiAuth *read = in ? KwiReadAuth(in) : NULL;
    if (in)
        fclose(in);
    if (read == NULL || read->data_length != 4)
        return 1;
    KwiDisposeAuth(read);

    setenv("KWIAUTHORITY", path, 1);
    const char *names[] = {"AUTH-ALPHA"};
    const uint32_t lengths[] = {10};
    KwiAuth *found = KwiGetBestAuthByAddr(258, 5, "lab-7", 1, "0", 1, names, lengths);
    if (found == NULL || strcmp(KwiFileName(), path) != 0)
        return 1;
    KwiDisposeAuth(found);
    found = KwiGetAuthByAddr(258, 5, "lab-7", 1, "0", 10, "AUTH-ALPHA");
    if (found == NULL || found->data_length != 4 || memcmp(found->data, "\x01\x02\x03\x04", 4) != 0)
        return 1;
    KwiDisposeAuth(found);

    if (KwiLockAuth(path, 1, 0, 60) != KWI_LOCK_SUCCESS || KwiUnlockAuth(path) != 1)
        return 1;
    puts("consumer: ok");
    return 0;
}
