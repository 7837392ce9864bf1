#include "util/Assert.h"

#include <cstdio>
#include <cstdlib>

// For now a report is one line on standard error, and the process ends.

void reportUnaryAssertion(char const* file, int line, char const* function, char const* expression) {
    std::fprintf(stderr, "%s:%d %s: Assertion failed: %s\n", file, line, function, expression);
    std::abort();
}

void reportBinaryAssertion(char const* file, int line, char const* function, char const* lhsText,
                           unsigned long long lhsValue, char const* word, char const* operatorText,
                           char const* rhsText, unsigned long long rhsValue) {
    std::fprintf(stderr, "%s:%d %s: Assertion failed: %s (%llu) %s %s %s (%llu)\n", file, line, function,
                 lhsText, lhsValue, word, operatorText, rhsText, rhsValue);
    std::abort();
}

void reportPtrAssertion(char const* file, int line, char const* function, char const* lhsText,
                        void const* lhs, char const* word, char const* operatorText, char const* rhsText,
                        void const* rhs) {
    std::fprintf(stderr, "%s:%d %s: Assertion failed: %s (%p) %s %s %s (%p)\n", file, line, function, lhsText,
                 lhs, word, operatorText, rhsText, rhs);
    std::abort();
}
