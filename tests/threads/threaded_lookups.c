/* SPDX-License-Identifier: MIT */
/* Kwi from many threads, as a program meets it, for the thread checkers
 * (ThreadSanitizer, helgrind): "lookups", from threads that start
 * together, the path formed from HOME; or "shared", threads that read one
 * stream. Exits 0 when no lookup missed, or when the shared stream gave
 * every entry once. The shared stream's buffer is ordered by the stream's
 * own lock, which ThreadSanitizer does not see: that part runs with
 * share/kwi_stream_lock.supp.
 * usage: threaded_lookups HOME_DIRECTORY lookups|shared (the directory is
 * made if it is missing) */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "kwi.h"

enum { threads = 8, lookups_each = 3, entries = 2000 };

static pthread_barrier_t all_ready;
static int misses[threads];
static int read_counts[threads];
static FILE *shared;

static void *look_up(void *argument)
{
    int *missed = argument;
    const char *names[] = {"AUTH-BETA", "AUTH-ALPHA"};
    const uint32_t lengths[] = {9, 10};
    pthread_barrier_wait(&all_ready);
    for (int i = 0; i < lookups_each; ++i) {
        KwiAuth *first = KwiGetAuthByAddr(258, 4, "\x0a\x00\x00\x01", 0, NULL, 0, NULL);
        KwiAuth *best = KwiGetBestAuthByAddr(258, 4, "\x0a\x00\x00\x01", 0, NULL, 2, names, lengths);
        *missed += (first == NULL) + (best == NULL);
        KwiDisposeAuth(first);
        KwiDisposeAuth(best);
    }
    return NULL;
}

static void *read_shared(void *argument)
{
    int *count = argument;
    KwiAuth *entry;
    pthread_barrier_wait(&all_ready);
    while ((entry = KwiReadAuth(shared)) != NULL) {
        ++*count;
        KwiDisposeAuth(entry);
    }
    return NULL;
}

static int write_file(const char *path)
{
    FILE *out = fopen(path, "wb");
    char data[20];
    memset(data, 0xd1, sizeof data);
    KwiAuth entry = {258, 4, "\x0a\x00\x00\x01", 0, NULL, 10, "AUTH-ALPHA", sizeof data, data};
    int written = out != NULL;
    for (int i = 0; written && i < entries; ++i)
        written = KwiWriteAuth(out, &entry);
    return out != NULL && fclose(out) == 0 && written;
}

static int run_all(void *(*body)(void *), int *results)
{
    pthread_t running[threads];
    pthread_barrier_init(&all_ready, NULL, threads);
    for (int t = 0; t < threads; ++t)
        if (pthread_create(&running[t], NULL, body, &results[t]) != 0)
            return 0;
    for (int t = 0; t < threads; ++t)
        pthread_join(running[t], NULL);
    pthread_barrier_destroy(&all_ready);
    return 1;
}

static int count_of(const int *results)
{
    int sum = 0;
    for (int t = 0; t < threads; ++t)
        sum += results[t];
    return sum;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    char path[4096];
    snprintf(path, sizeof path, "%s/.Kwiauthority", argv[1]);
    mkdir(argv[1], 0700);
    unsetenv("KWIAUTHORITY");
    setenv("HOME", argv[1], 1);
    if (!write_file(path))
        return 1;
    if (strcmp(argv[2], "lookups") == 0) {
        if (!run_all(look_up, misses))
            return 1;
        printf("lookups missed: %d of %d\n", count_of(misses), threads * lookups_each * 2);
        return count_of(misses) == 0 ? 0 : 1;
    }
    shared = fopen(path, "rb");
    if (shared == NULL || !run_all(read_shared, read_counts))
        return 1;
    fclose(shared);
    printf("the shared stream gave %d of %d entries\n", count_of(read_counts), entries);
    return count_of(read_counts) == entries ? 0 : 1;
}
