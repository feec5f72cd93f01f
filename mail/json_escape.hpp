// The escaper of json_text.cpp: the characters that a JSON string of the
// interpreter's C encoder (ensure_ascii=False) escapes are '"', '\\' and
// those below U+0020 (\" \\ \b \f \n \r \t, the others \u00XX, lowercase);
// everything else, lone surrogates included, is written as it is.
//
// Text is read in blocks (16 bytes with SSE2, which every x86-64 has; 8
// bytes of plain integer arithmetic elsewhere, or where MAIL_NO_SSE2 is
// defined, as the portable path's own test build does), so that the runs
// between the characters to escape are found a block at a time and copied
// whole, for a str of 1, 2 or 4 bytes a character alike. Used by
// json_text.cpp only.
#pragma once

#include "ref.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(MAIL_NO_SSE2)
#define MAIL_JSON_SSE2 1
#include <emmintrin.h>
#else
#define MAIL_JSON_SSE2 0
#endif

namespace mail::json_escape {

#if MAIL_JSON_SSE2

/// The block and its mask: one bit for each byte of the block, set for
/// every byte of a character that needs an escape and no other.
constexpr size_t block_bytes = 16;
template <typename C>
constexpr unsigned bits_per_char = sizeof(C);

template <typename C>
inline uint32_t block_mask(const C *at)
{
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    __m128i control;
    __m128i quote;
    __m128i backslash;
    if constexpr (sizeof(C) == 1) {
        control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1f)), block);
        quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
        backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    }
    else if constexpr (sizeof(C) == 2) {
        control = _mm_cmpeq_epi16(_mm_subs_epu16(block, _mm_set1_epi16(0x1f)), _mm_setzero_si128());
        quote = _mm_cmpeq_epi16(block, _mm_set1_epi16('"'));
        backslash = _mm_cmpeq_epi16(block, _mm_set1_epi16('\\'));
    }
    else {
        // Code points are below 0x110000: a signed comparison is exact.
        control = _mm_cmplt_epi32(block, _mm_set1_epi32(0x20));
        quote = _mm_cmpeq_epi32(block, _mm_set1_epi32('"'));
        backslash = _mm_cmpeq_epi32(block, _mm_set1_epi32('\\'));
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

/// Copies one block whole.
template <typename C>
inline void copy_block(C *out, const C *from)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
}

#else

/// The block and its mask: the top bit of each character's lane, set for a
/// character that needs an escape. Each test is exact lane by lane: no sum
/// carries out of its lane.
constexpr size_t block_bytes = 8;
template <typename C>
constexpr unsigned bits_per_char = 8 * sizeof(C);

/// `value` in each lane of a word of characters of type C.
template <typename C>
constexpr uint64_t lanes(uint64_t value)
{
    uint64_t word = 0;
    for (size_t i = 0; i < sizeof(uint64_t) / sizeof(C); ++i)
        word |= value << (i * 8 * sizeof(C));
    return word;
}

template <typename C>
inline uint64_t block_mask(const C *at)
{
    constexpr uint64_t high = lanes<C>(uint64_t{1} << (8 * sizeof(C) - 1));
    constexpr uint64_t low = ~high;
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    // Below 0x20: the top bit clear, and the rest plus (top - 0x20) no carry into it.
    const uint64_t control = ~(((word & low) + (high - lanes<C>(0x20))) | word) & high;
    const uint64_t quote = word ^ lanes<C>('"');
    const uint64_t backslash = word ^ lanes<C>('\\');
    // A zero lane: the rest plus all ones below the top carries into it only where not zero.
    const uint64_t is_quote = ~(((quote & low) + low) | quote) & high;
    const uint64_t is_backslash = ~(((backslash & low) + low) | backslash) & high;
    return control | is_quote | is_backslash;
}

/// Copies one block whole.
template <typename C>
inline void copy_block(C *out, const C *from)
{
    std::memcpy(out, from, block_bytes);
}

#endif

template <typename C>
constexpr Py_ssize_t chars_per_block = static_cast<Py_ssize_t>(block_bytes / sizeof(C));

/// The characters that the escape of each control character adds: \b \t \n
/// \f \r add one, \u00XX five.
constexpr unsigned char control_extra[0x20] = {
    5, 5, 5, 5, 5, 5, 5, 5, 1, 1, 1, 5, 1, 1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
};

/// The characters that escaping `c` adds: 0 for one written as it is.
inline Py_ssize_t extra_of(Py_UCS4 c)
{
    return c < 0x20 ? control_extra[c] : c == '"' || c == '\\';
}

/// The index in its block of the character of the lowest bit of `mask`.
template <typename C, typename Mask>
inline Py_ssize_t first_char(Mask mask)
{
    return static_cast<Py_ssize_t>(std::countr_zero(mask) / bits_per_char<C>);
}

/// The characters that escaping `text` adds to its length.
template <typename C>
Py_ssize_t escape_extra(const C *text, Py_ssize_t length)
{
    Py_ssize_t extra = 0;
    Py_ssize_t i = 0;
    for (; i + chars_per_block<C> <= length; i += chars_per_block<C>) {
        auto mask = block_mask(text + i);
        while (mask != 0) {
            const Py_ssize_t at = first_char<C>(mask);
            extra += extra_of(text[i + at]);
            // All the bits of that character.
            mask &= ~(((decltype(mask){1} << bits_per_char<C>)-1) << (at * bits_per_char<C>));
        }
    }
    for (; i < length; ++i)
        extra += extra_of(text[i]);
    return extra;
}

/// Copies `length` characters, widening them where Out is wider.
template <typename Out, typename C>
inline Out *copy(Out *out, const C *text, Py_ssize_t length)
{
    if constexpr (sizeof(Out) == sizeof(C)) {
        std::memcpy(out, text, static_cast<size_t>(length) * sizeof(C));
    }
    else {
        for (Py_ssize_t i = 0; i < length; ++i)
            out[i] = static_cast<Out>(text[i]);
    }
    return out + length;
}

/// Writes the escape of `c`, a character that extra_of() counts.
template <typename Out>
inline Out *put_escape(Out *out, Py_UCS4 c)
{
    *out++ = '\\';
    switch (c) {
    case '"':
    case '\\':
        *out++ = static_cast<Out>(c);
        return out;
    case '\b':
        *out++ = 'b';
        return out;
    case '\f':
        *out++ = 'f';
        return out;
    case '\n':
        *out++ = 'n';
        return out;
    case '\r':
        *out++ = 'r';
        return out;
    case '\t':
        *out++ = 't';
        return out;
    default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = static_cast<Out>("0123456789abcdef"[c >> 4]);
        *out++ = static_cast<Out>("0123456789abcdef"[c & 0xf]);
        return out;
    }
}

/// Writes `text` escaped: the next character to escape is found a block at
/// a time, and the run before it copied whole.
template <typename Out, typename C>
Out *put_escaped(Out *out, const C *text, Py_ssize_t length)
{
    if constexpr (sizeof(Out) == sizeof(C)) {
        // Each block is copied whole before it is looked at: its characters
        // take at least as many in the output, so the copy stays within the
        // text's own, and what follows an escape overwrites the rest.
        const C *at = text;
        const C *const end = text + length;
        while (end - at >= chars_per_block<C>) {
            copy_block(out, at);
            const auto mask = block_mask(at);
            if (mask == 0) {
                at += chars_per_block<C>;
                out += chars_per_block<C>;
                continue;
            }
            const Py_ssize_t clean = first_char<C>(mask);
            out = put_escape(out + clean, at[clean]);
            at += clean + 1;
        }
        for (; at < end; ++at) {
            if (extra_of(*at) != 0)
                out = put_escape(out, *at);
            else
                *out++ = *at;
        }
        return out;
    }
    const C *run = text;
    const C *at = text;
    const C *const end = text + length;
    while (end - at >= chars_per_block<C>) {
        const auto mask = block_mask(at);
        if (mask == 0) {
            at += chars_per_block<C>;
            continue;
        }
        at += first_char<C>(mask);
        out = put_escape(copy(out, run, at - run), *at);
        run = ++at;
    }
    for (; at < end; ++at) {
        if (extra_of(*at) != 0) {
            out = put_escape(copy(out, run, at - run), *at);
            run = at + 1;
        }
    }
    return copy(out, run, end - run);
}

}  // namespace mail::json_escape
