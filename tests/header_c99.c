/* SPDX-License-Identifier: MIT */
/* Compiled as C99 with -pedantic-errors: the public header is plain C. */
#include "kwi.h"

int kwi_header_c99_check(void);

int kwi_header_c99_check(void)
{
    KwiAuth auth = {0};
    auth.family = KWI_FAMILY_WILD;
    return KWI_LOCK_SUCCESS + KWI_LOCK_ERROR + KWI_LOCK_TIMEOUT + auth.family;
}
