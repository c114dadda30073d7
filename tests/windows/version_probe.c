/* SPDX-License-Identifier: MIT */
/* version_probe: reads a binary's version resource the way Windows tools do
 * (GetFileVersionInfo, VerQueryValue), prints it, and checks it.
 *
 *   version_probe FILE NAME VERSION
 *
 * Exits 0 when FILE's fixed and text versions are VERSION (as "6.0.0" and
 * 6,0,0,0), its original file name is NAME, and it has a description, a
 * copyright and a product name. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Looks in the one string table 040904B0, so a string stored under another language or code page
   reads as "". The pointer returned points into `info` and must not be used after main frees it. */
static const char *text_value(void *info, const char *name)
{
    char path[128];
    char *value = NULL;
    UINT size = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, path, (void **)&value, &size) || size == 0)
        return "";
    return value;
}

/* With `expected` NULL any text but the empty one passes. Returns 1 on failure so that main can
   add the results up. */
static int check_text(void *info, const char *name, const char *expected)
{
    const char *value = text_value(info, name);
    printf("  %s: %s\n", name, value);
    if (expected != NULL ? strcmp(value, expected) != 0 : value[0] == '\0') {
        fprintf(stderr, "version_probe: %s is \"%s\"\n", name, value);
        return 1;
    }
    return 0;
}

/* Splits each 32-bit half into two 16-bit numbers: 0x00060000 and 0 give "6.0.0". The fourth
   number is not held against VERSION; it only has to agree between the file and product versions. */
static int check_fixed(void *info, const char *version)
{
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT size = 0;
    char shown[64];
    /* The path "\\" names the root block, which holds the fixed part of the resource. */
    if (!VerQueryValueA(info, "\\", (void **)&fixed, &size) || size < sizeof *fixed)
        return 1;
    snprintf(shown, sizeof shown, "%u.%u.%u", (unsigned)HIWORD(fixed->dwFileVersionMS),
             (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS));
    printf("  file version %s.%u, product version %u.%u.%u.%u\n", shown,
           (unsigned)LOWORD(fixed->dwFileVersionLS), (unsigned)HIWORD(fixed->dwProductVersionMS),
           (unsigned)LOWORD(fixed->dwProductVersionMS), (unsigned)HIWORD(fixed->dwProductVersionLS),
           (unsigned)LOWORD(fixed->dwProductVersionLS));
    return strcmp(shown, version) != 0 || fixed->dwFileVersionMS != fixed->dwProductVersionMS
        || fixed->dwFileVersionLS != fixed->dwProductVersionLS;
}

int main(int argc, char **argv)
{
    DWORD handle = 0;
    DWORD size;
    void *info;
    int failures;
    if (argc != 4) {
        fprintf(stderr, "usage: version_probe FILE NAME VERSION\n");
        return 2;
    }
    size = GetFileVersionInfoSizeA(argv[1], &handle);
    info = size > 0 ? malloc(size) : NULL;
    if (info == NULL || !GetFileVersionInfoA(argv[1], 0, size, info)) {
        fprintf(stderr, "version_probe: %s has no version resource\n", argv[1]);
        free(info);
        return 1;
    }
    printf("%s:\n", argv[1]);
    /* The results are added and not joined with ||, so every check runs and each text that fails
       is named. C leaves the order of the calls open, so the order of the printed lines is not
       fixed. */
    failures = check_fixed(info, argv[3]) + check_text(info, "FileVersion", argv[3])
        + check_text(info, "ProductVersion", argv[3]) + check_text(info, "OriginalFilename", argv[2])
        + check_text(info, "ProductName", "Kwi") + check_text(info, "FileDescription", NULL)
        + check_text(info, "LegalCopyright", NULL) + check_text(info, "CompanyName", NULL);
    /* Comes after the last check, since the texts compared lie inside this block. */
    free(info);
    return failures == 0 ? 0 : 1;
}
