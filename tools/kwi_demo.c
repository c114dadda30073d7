/* SPDX-License-Identifier: MIT */
/* kwi-demo: writes a small authority file, reads it back entry by entry,
 * then points KWIAUTHORITY at it and looks entries up the way a client
 * would. Secret data is shown only as its length.
 *
 *     kwi-demo [FILE]        (default: kwi-demo.authority)
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kwi.h"

/* The entry borrows the caller's strings and owns nothing, so they must outlive it; the string
   literals passed by write_sample do. Lengths leave out the terminating NUL: "lab-7" gives 5, and
   "" gives 0 with a pointer that is not null. */
static KwiAuth sample(uint16_t family, const char *address, const char *selector,
                      const char *name, const char *data)
{
    KwiAuth auth;
    auth.family = family;
    auth.address_length = (uint16_t)strlen(address);
    auth.address = (char *)address;
    auth.selector_length = (uint16_t)strlen(selector);
    auth.selector = (char *)selector;
    auth.name_length = (uint16_t)strlen(name);
    auth.name = (char *)name;
    auth.data_length = (uint16_t)strlen(data);
    auth.data = (char *)data;
    return auth;
}

/* Takes NULL as a lookup that found nothing. The text fields are counted, so each is printed with
   its length as the precision, and a null pointer is replaced by "" before printf sees it. */
static void print_entry(const char *label, const KwiAuth *auth)
{
    if (auth == NULL) {
        printf("%-28s no entry\n", label);
        return;
    }
    printf("%-28s family %-5u address \"%.*s\" selector \"%.*s\" method %.*s, "
           "%u bytes of data\n",
           label, (unsigned)auth->family, (int)auth->address_length,
           auth->address ? auth->address : "", (int)auth->selector_length,
           auth->selector ? auth->selector : "", (int)auth->name_length,
           auth->name ? auth->name : "", (unsigned)auth->data_length);
}

static int write_sample(const char *path)
{
    /* For lab-7 and selector 0, AUTH-BETA comes before AUTH-ALPHA, the reverse of the preference
       in look_up, so file order and preferred order can be told apart. */
    const KwiAuth entries[] = {
        sample(258, "lab-7", "0", "AUTH-BETA", "0123456789abcdef"),
        sample(258, "lab-7", "0", "AUTH-ALPHA", "fedcba9876543210fedcba98"),
        sample(258, "lab-9", "1", "AUTH-ALPHA", "secret-of-lab-nine"),
        sample(KWI_FAMILY_WILD, "", "", "AUTH-GAMMA", "anywhere"),
    };
    /* Mode "wb" empties a file already at this path. */
    FILE *file = fopen(path, "wb");
    if (file == NULL) {
        perror(path);
        return 0;
    }
    int ok = 1;
    /* After one failed write, && skips the remaining ones. */
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
        ok = ok && KwiWriteAuth(file, &entries[i]);
    /* fclose stands first so that the file is closed even when a write failed; it also reports
       errors from flushing buffered data. */
    if (fclose(file) != 0 || !ok) {
        fprintf(stderr, "%s: could not write the sample entries\n", path);
        return 0;
    }
    printf("wrote %u entries to %s\n", (unsigned)(sizeof entries / sizeof entries[0]), path);
    return 1;
}

static int read_back(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return 0;
    }
    KwiAuth *auth;
    unsigned count = 0;
    while ((auth = KwiReadAuth(file)) != NULL) {
        char label[32];
        /* Labels count from 0, so four entries are labelled 0 to 3 and leave count at 4. */
        snprintf(label, sizeof label, "entry %u:", count++);
        print_entry(label, auth);
        KwiDisposeAuth(auth);
    }
    /* Must be asked before fclose, after which the stream is gone. */
    const int clean = !ferror(file);
    fclose(file);
    printf("read %u entries back%s\n", count, clean ? "" : ", then a read error");
    return clean;
}

static void look_up(void)
{
    const char *preferred[] = {"AUTH-ALPHA", "AUTH-BETA"};
    /* Byte lengths of the names above, index for index. */
    const uint32_t lengths[] = {10, 9};
    KwiAuth *auth;

    printf("KwiFileName() = %s\n", KwiFileName());
    auth = KwiGetAuthByAddr(258, 5, "lab-7", 1, "0", 0, NULL);
    print_entry("first for lab-7:0:", auth);
    KwiDisposeAuth(auth);
    auth = KwiGetBestAuthByAddr(258, 5, "lab-7", 1, "0", 2, preferred, lengths);
    print_entry("best for lab-7:0:", auth);
    KwiDisposeAuth(auth);
    /* No sample has this address; only the KWI_FAMILY_WILD entry carries AUTH-GAMMA. */
    auth = KwiGetAuthByAddr(259, 6, "lab-11", 0, NULL, 10, "AUTH-GAMMA");
    print_entry("AUTH-GAMMA for lab-11:", auth);
    KwiDisposeAuth(auth);
    auth = KwiGetAuthByAddr(259, 6, "lab-11", 0, NULL, 10, "AUTH-ALPHA");
    print_entry("AUTH-ALPHA for lab-11:", auth);
    KwiDisposeAuth(auth);
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "kwi-demo.authority";
    if (!write_sample(path) || !read_back(path))
        return 1;
#if defined(_WIN32)
    if (_putenv_s("KWIAUTHORITY", path) != 0)
        return 1;
#else
    /* The final 1 replaces a value already set. */
    if (setenv("KWIAUTHORITY", path, 1) != 0)
        return 1;
#endif
    look_up();
    return 0;
}
