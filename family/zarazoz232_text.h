/*
 * The text object that crosses the variable argument lists of the module and
 * of its serial link library. It has the layout of a release-built MSVC
 * std::string, so that hosts and serial libraries built that way interoperate:
 * a 16-byte union of inline characters and a pointer, then the size and the
 * capacity. With capacity < 16 the characters sit inline, otherwise behind
 * the pointer; either way NUL-terminated.
 *
 * C and C++ hosts of any standard make one with zarazoz_text_from; C++17
 * hosts have the helpers in namespace zarazoz below.
 */
#ifndef ZARAZOZ232_TEXT_H
#define ZARAZOZ232_TEXT_H

#include <stddef.h>
#include <string.h>

#define ZARAZOZ_TEXT_INLINE 16

typedef struct ZarazozText {
    union {
        char inline_chars[ZARAZOZ_TEXT_INLINE];
        const char* pointer;
    } chars;
    size_t size;     /* characters, without the terminating NUL */
    size_t capacity; /* < 16: inline form */
} ZarazozText;

/* Defined here, so that a C89 compiler (no inline keyword) that does not
 * use it does not warn either. */
#if defined(__cplusplus)
#define ZARAZOZ_TEXT_INLINE_FN inline
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#define ZARAZOZ_TEXT_INLINE_FN static inline
#elif defined(__GNUC__)
#define ZARAZOZ_TEXT_INLINE_FN static __inline__
#elif defined(_MSC_VER)
#define ZARAZOZ_TEXT_INLINE_FN static __inline
#else
#define ZARAZOZ_TEXT_INLINE_FN static
#endif

/* A text object for `size` characters. Up to 15 are copied into the object.
 * Longer texts are NOT copied: the object points at the caller's
 * characters, which must stay alive and NUL-terminated while it is in use. */
ZARAZOZ_TEXT_INLINE_FN ZarazozText zarazoz_text_from(const char* chars, size_t size) {
    ZarazozText t;
    memset(&t, 0, sizeof t);
    t.size = size;
    if (size < ZARAZOZ_TEXT_INLINE) {
        if (size != 0) memcpy(t.chars.inline_chars, chars, size);
        t.capacity = ZARAZOZ_TEXT_INLINE - 1;
    } else {
        t.chars.pointer = chars;
        t.capacity = size;
    }
    return t;
}

#ifdef __cplusplus
static_assert(sizeof(ZarazozText) == 16 + 2 * sizeof(size_t), "MSVC std::string layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(ZarazozText) == 24, "32-bit MSVC std::string is 24 bytes");
#elif defined(__x86_64__) || defined(_WIN64)
static_assert(sizeof(ZarazozText) == 32, "64-bit MSVC std::string is 32 bytes");
#endif
#endif

#if defined(__cplusplus) && (__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

static_assert(std::is_trivially_copyable<ZarazozText>::value, "must travel through ...");

namespace zarazoz {

/* As zarazoz_text_from: the long form points at `chars`, it does not copy. */
inline ZarazozText MakeText(const char* chars, size_t size) { return zarazoz_text_from(chars, size); }

inline ZarazozText MakeText(const char* c_string) {
    return MakeText(c_string, c_string ? std::strlen(c_string) : 0);
}

/* The long form points into `s`, which must outlive the object. */
inline ZarazozText MakeText(const std::string& s) {
    ZarazozText t = MakeText(s.c_str(), s.size());
    if (t.capacity >= ZARAZOZ_TEXT_INLINE) t.capacity = s.capacity();
    return t;
}

/* False for a long form that no std::string can be: no pointer behind a
 * non-empty text, or more characters than its capacity. Such an object is
 * refused, never read. */
inline bool TextWellFormed(const ZarazozText& t) {
    if (t.capacity < ZARAZOZ_TEXT_INLINE) return true;
    if (t.size > t.capacity) return false;
    return t.chars.pointer != nullptr || t.size == 0;
}

/* The characters of a text object. A malformed object never leads outside
 * its storage: an inline size is capped at the inline room, and a malformed
 * long form reads as empty. The view of an inline object points into the
 * object itself. */
inline std::string_view TextView(const ZarazozText& t) {
    if (t.capacity < ZARAZOZ_TEXT_INLINE) {
        size_t n = t.size < ZARAZOZ_TEXT_INLINE - 1 ? t.size : ZARAZOZ_TEXT_INLINE - 1;
        return std::string_view(t.chars.inline_chars, n);
    }
    if (!TextWellFormed(t)) return std::string_view();
    return std::string_view(t.chars.pointer, t.size);
}

inline std::string ToString(const ZarazozText& t) { return std::string(TextView(t)); }

}  /* namespace zarazoz */
#endif

#endif
