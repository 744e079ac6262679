/*
 * Checks for the C programs that drive libzor.so (bus_c_test.c,
 * mesh_c_peer.c): a failed check is printed to stderr with its place and
 * counted, and the program exits with checks_exit_code(). Each program is
 * one translation unit that includes this once.
 */
#ifndef ZOR_TESTS_CAPI_C_CHECKS_H
#define ZOR_TESTS_CAPI_C_CHECKS_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

#define CHECK_EQ(a, b)                                                                              \
  do {                                                                                              \
    long long va_ = (long long)(a), vb_ = (long long)(b);                                           \
    if (va_ != vb_) {                                                                               \
      fprintf(stderr, "%s:%d: check failed: %s == %s (%lld vs %lld)\n", __FILE__, __LINE__, #a, #b, \
              va_, vb_);                                                                            \
      ++failures;                                                                                   \
    }                                                                                               \
  } while (0)

/* 0 when every check held; otherwise 1, after printing how many failed. */
static int checks_exit_code(void) {
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}

#endif
