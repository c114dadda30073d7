/* SPDX-License-Identifier: MIT */
/* lock_probe: a Windows program of the kind that shares the authority file
 * with kwi.exe, for tests/windows/kwi_exe_test.py.
 *
 *   lock_probe hold FILE       takes the lock through KwiLockAuth, says
 *                              "held", and keeps it until standard input ends
 *   lock_probe filter FILE     as a kwi filter: finds the lock busy (exit 0;
 *                              1 when it could take it), passing standard
 *                              input to standard output untouched
 *   lock_probe open FILE       opens FILE as a program's own fopen "rb"
 *                              does (which does not share deletion), says
 *                              "open", and keeps it so until standard
 *                              input ends
 *   lock_probe lookups FILE    looks up the entry of lab-7 through
 *                              KwiGetAuthByAddr, again and again, until
 *                              standard input ends, and says
 *                              "LOOKUPS lookups, MISSES missed" */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "kwi.h"

/* Says `word` on standard output, then waits until standard input ends. */
static void say_and_wait(const char *word)
{
    char line[64];
    puts(word);
    fflush(stdout);
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
}

static int hold(const char *file)
{
    if (KwiLockAuth(file, 3, 2, 0) != KWI_LOCK_SUCCESS) {
        fprintf(stderr, "lock_probe: cannot take the lock\n");
        return 2;
    }
    say_and_wait("held");
    KwiUnlockAuth(file);
    return 0;
}

static int filter(const char *file)
{
    char claim[1100];
    char block[4096];
    size_t n;
    int result = KwiLockAuth(file, 1, 0, 0);
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    while ((n = fread(block, 1, sizeof block, stdin)) > 0)
        fwrite(block, 1, n, stdout);
    fflush(stdout);
    if (result == KWI_LOCK_SUCCESS) {
        KwiUnlockAuth(file);
        return 1;
    }
    /* The probe gives up its turn: its claim would hold the next writer
     * back until it went stale. */
    snprintf(claim, sizeof claim, "%s-c", file);
    DeleteFileA(claim);
    return result == KWI_LOCK_TIMEOUT ? 0 : 3;
}

static int keep_open(const char *file)
{
    FILE *reader = fopen(file, "rb");
    if (reader == NULL) {
        fprintf(stderr, "lock_probe: cannot open %s\n", file);
        return 2;
    }
    say_and_wait("open");
    fclose(reader);
    return 0;
}

/* Standard input ends the lookups: a thread waits for it. */
static volatile LONG input_ended;

static DWORD WINAPI wait_for_input_end(LPVOID unused)
{
    char line[64];
    (void)unused;
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    InterlockedExchange(&input_ended, 1);
    return 0;
}

static int look_up(const char *file)
{
    static const char address[] = "lab-7";
    unsigned long lookups = 0, misses = 0;
    HANDLE waiter;
    if (_putenv_s("KWIAUTHORITY", file) != 0)
        return 2;
    waiter = CreateThread(NULL, 0, wait_for_input_end, NULL, 0, NULL);
    if (waiter == NULL)
        return 2;
    puts("looking");
    fflush(stdout);
    while (InterlockedCompareExchange(&input_ended, 0, 0) == 0) {
        KwiAuth *entry = KwiGetAuthByAddr(258, sizeof address - 1, address, 0, NULL, 0, NULL);
        ++lookups;
        if (entry == NULL)
            ++misses;
        KwiDisposeAuth(entry);
    }
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    printf("%lu lookups, %lu missed\n", lookups, misses);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "hold") == 0)
        return hold(argv[2]);
    if (argc == 3 && strcmp(argv[1], "filter") == 0)
        return filter(argv[2]);
    if (argc == 3 && strcmp(argv[1], "open") == 0)
        return keep_open(argv[2]);
    if (argc == 3 && strcmp(argv[1], "lookups") == 0)
        return look_up(argv[2]);
    fprintf(stderr, "usage: lock_probe hold FILE | filter FILE | open FILE | lookups FILE\n");
    return 2;
}
