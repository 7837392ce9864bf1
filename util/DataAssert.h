// Fatal checks of a caller's contract (the buffer model's blocks, stores, windows and pools, the
// host partition model's tables): each reports through the assertion reporters with the expression
// texts as written at the check. For .cpp files only.
#pragma once

#include "util/Assert.h"

// `lhs op rhs` must hold; the report names both texts and values.
#define DATA_ASSERT_BINARY(lhs, op, rhs) DATA_ASSERT_BINARY_AS(#lhs, lhs, op, #rhs, rhs)

// The same, reported under the texts given: for a check made on a snapshot of the named values.
#define DATA_ASSERT_BINARY_AS(lhsText, lhs, op, rhsText, rhs)                                             \
    do {                                                                                                  \
        auto const dataAssertLhs = (lhs);                                                                 \
        auto const dataAssertRhs = (rhs);                                                                 \
        if (!(dataAssertLhs op dataAssertRhs)) {                                                          \
            reportBinaryAssertion(__FILE__, __LINE__, __func__, lhsText,                                  \
                                  static_cast<unsigned long long>(dataAssertLhs), "asserted to be ", #op, \
                                  rhsText, static_cast<unsigned long long>(dataAssertRhs));               \
        }                                                                                                 \
    } while (0)

// `condition` must hold.
#define DATA_ASSERT(condition)                                              \
    do {                                                                    \
        if (!(condition)) {                                                 \
            reportUnaryAssertion(__FILE__, __LINE__, __func__, #condition); \
        }                                                                   \
    } while (0)
