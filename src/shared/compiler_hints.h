// SPDX-License-Identifier: MIT
// What the compiler cannot tell from the code on its own, for the few
// paths that run once per string of an entry.
#ifndef KWI_SRC_SHARED_COMPILER_HINTS_H
#define KWI_SRC_SHARED_COMPILER_HINTS_H

// For the helpers called once per string, where a call costs as much as the
// work: compilers leave them out of line at four call sites otherwise.
// KWI_LIKELY and KWI_UNLIKELY mark what almost always and almost never
// happens (an allocation that fails, an entry that the stream's buffer does
// not hold whole), so that the common path runs straight on.
#if defined(__GNUC__)
#define KWI_ALWAYS_INLINE inline __attribute__((always_inline))
#define KWI_LIKELY(condition) __builtin_expect(!!(condition), 1)
#define KWI_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
#elif defined(_MSC_VER)
#define KWI_ALWAYS_INLINE __forceinline
#define KWI_LIKELY(condition) (condition)
#define KWI_UNLIKELY(condition) (condition)
#else
#define KWI_ALWAYS_INLINE inline
#define KWI_LIKELY(condition) (condition)
#define KWI_UNLIKELY(condition) (condition)
#endif

#endif
