// SPDX-License-Identifier: BSD-2-Clause
/* The checks of the C tests: a failed one is reported and counted, and the test goes on so that one
 * run shows every failure. */
#ifndef QUORIX_TEST_C_CHECK_H
#define QUORIX_TEST_C_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* The exit status of the test. */
static inline int checks_result(void)
{
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}

#endif
