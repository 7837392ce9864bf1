// The fatal assertion reporters: the single end point of every broken invariant. Callers test the
// condition themselves and call a reporter only when it failed; nothing after the call is normal
// operation. Callable from any task.
#pragma once

void reportUnaryAssertion(char const* file, int line, char const* function, char const* expression);

// `word` is "asserted to be ", `operatorText` the relation that failed (such as "==").
void reportBinaryAssertion(char const* file, int line, char const* function, char const* lhsText,
                           unsigned long long lhsValue, char const* word, char const* operatorText,
                           char const* rhsText, unsigned long long rhsValue);

void reportPtrAssertion(char const* file, int line, char const* function, char const* lhsText,
                        void const* lhs, char const* word, char const* operatorText, char const* rhsText,
                        void const* rhs);
