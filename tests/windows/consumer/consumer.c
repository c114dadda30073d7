/* SPDX-License-Identifier: MIT */
/* A Windows program that uses Kwi-6.dll the way a developer would write
 * one: the streams are its own fopen's, it builds a record from its own
 * malloc and gives it to KwiDisposeAuth, frees a block of a record the DLL
 * made with its own free, and sets KWIAUTHORITY with its own _putenv_s
 * before both lookups, the file name and the lock. Each of those crosses
 * the boundary, so the program and the DLL must share one C runtime.
 *
 *     consumer.exe DIRECTORY      (prints "consumer: ok", exit 0) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kwi.h>

static int failures;

static void expect(int condition, const char *what)
{
    if (!condition) {
        printf("consumer: FAILED: %s\n", what);
        ++failures;
    }
}

static char *copy_of(const char *text, size_t length)
{
    char *block = malloc(length);
    if (block != NULL)
        memcpy(block, text, length);
    return block;
}

static void write_and_read(const char *path)
{
    KwiAuth alpha = {258, 5, "lab-7", 1, "0", 10, "AUTH-ALPHA", 4, "\x01\x02\x03\x04"};
    KwiAuth beta = {258, 5, "lab-7", 1, "0", 9, "AUTH-BETA", 2, "\xbe\xbe"};
    FILE *out = fopen(path, "wb");
    expect(out != NULL, "fopen for writing");
    if (out == NULL)
        return;
    expect(KwiWriteAuth(out, &beta) == 1 && KwiWriteAuth(out, &alpha) == 1, "KwiWriteAuth");
    expect(ftell(out) == 2 * 10 + 5 + 1 + 9 + 2 + 5 + 1 + 10 + 4, "the stream's position");
    expect(fclose(out) == 0, "fclose");

    FILE *in = fopen(path, "rb");
    expect(in != NULL, "fopen for reading");
    if (in == NULL)
        return;
    KwiAuth *first = KwiReadAuth(in);
    KwiAuth *second = KwiReadAuth(in);
    expect(KwiReadAuth(in) == NULL && feof(in) && !ferror(in), "the clean end");
    fclose(in);
    expect(first != NULL && first->name_length == 9 && memcmp(first->name, "AUTH-BETA", 9) == 0,
           "KwiReadAuth: the first entry");
    expect(second != NULL && second->data_length == 4 && memcmp(second->data, "\x01\x02\x03\x04", 4) == 0,
           "KwiReadAuth: the second entry");
    if (second != NULL) {
        /* A block of the DLL's record, taken over and freed here. */
        free(second->address);
        second->address = NULL;
        second->address_length = 0;
    }
    KwiDisposeAuth(first);
    KwiDisposeAuth(second);
}

static void dispose_own_record(void)
{
    KwiAuth *own = malloc(sizeof *own);
    expect(own != NULL, "malloc");
    if (own == NULL)
        return;
    memset(own, 0, sizeof *own);
    own->family = 258;
    own->address = copy_of("lab-7", own->address_length = 5);
    own->name = copy_of("AUTH-ALPHA", own->name_length = 10);
    own->data = copy_of("\x05\x06", own->data_length = 2);
    KwiDisposeAuth(own);
}

static void look_up_and_lock(const char *path)
{
    expect(_putenv_s("KWIAUTHORITY", path) == 0, "_putenv_s");
    const char *name = KwiFileName();
    expect(name != NULL && strcmp(name, path) == 0, "KwiFileName gives KWIAUTHORITY");

    KwiAuth *first = KwiGetAuthByAddr(258, 5, "lab-7", 1, "0", 0, NULL);
    expect(first != NULL && first->name_length == 9, "KwiGetAuthByAddr");
    KwiDisposeAuth(first);
    const char *names[] = {"AUTH-ALPHA", "AUTH-BETA"};
    const uint32_t lengths[] = {10, 9};
    KwiAuth *best = KwiGetBestAuthByAddr(258, 5, "lab-7", 1, "0", 2, names, lengths);
    expect(best != NULL && best->name_length == 10, "KwiGetBestAuthByAddr");
    KwiDisposeAuth(best);

    expect(KwiLockAuth(path, 1, 0, 60) == KWI_LOCK_SUCCESS, "KwiLockAuth");
    expect(KwiLockAuth(path, 1, 0, 60) == KWI_LOCK_TIMEOUT, "KwiLockAuth while held");
    expect(KwiUnlockAuth(path) == 1, "KwiUnlockAuth");
    expect(KwiLockAuth(path, 1, 0, 0) == KWI_LOCK_SUCCESS && KwiUnlockAuth(path) == 1,
           "KwiLockAuth after the release");
    char claim[1100];
    snprintf(claim, sizeof claim, "%s-c", path);
    remove(claim);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: consumer DIRECTORY\n");
        return 2;
    }
    char path[1024];
    snprintf(path, sizeof path, "%s/consumer.authority", argv[1]);
    write_and_read(path);
    dispose_own_record();
    look_up_and_lock(path);
    remove(path);
    if (failures != 0)
        return 1;
    printf("consumer: ok\n");
    return 0;
}
