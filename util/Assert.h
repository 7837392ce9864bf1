// The fatal assertion reporters: the single end point of every broken invariant. Callers test the
// condition themselves and call a reporter only when it failed; a reporter hands the failure to the
// operating system and never returns. Callable from any task.
#pragma once

[[noreturn]] void reportUnaryAssertion(char const* file, int line, char const* function,
                                       char const* expression);

// `word` is "asserted to be ", `operatorText` the relation that failed (such as "==").
[[noreturn]] void reportBinaryAssertion(char const* file, int line, char const* function, char const* lhsText,
                                        unsigned long long lhsValue, char const* word,
                                        char const* operatorText, char const* rhsText,
                                        unsigned long long rhsValue);

[[noreturn]] void reportPtrAssertion(char const* file, int line, char const* function, char const* lhsText,
                                     void const* lhs, char const* word, char const* operatorText,
                                     char const* rhsText, void const* rhs);
