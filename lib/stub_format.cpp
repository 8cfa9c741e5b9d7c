/*
 * Formats printf-style text into a bounded buffer while counting the length the whole text would
 * take. stub_vsnprintf copies plain bytes and passes each conversion through read_conversion_spec
 * and then emit_conversion, which draw on one argument list and so must run in that order. Numbers
 * are built backwards in a scratch array and strings are measured first, because right-aligned
 * output needs its padding before the first byte. All output goes through one output object, whose
 * position runs on past the end of the buffer.
 */
#include "lib/stub_format.h"

#include "lib/string_routines.h"
#include "lib/unaligned.h"

namespace {

// The first five come from the format text; emit_conversion adds the last three from the
// conversion byte and length modifier.
enum : uint32_t {
  flag_left = 0x01,
  flag_plus = 0x02,
  flag_space = 0x04,
  flag_alternate = 0x08,
  flag_zero = 0x10,
  flag_signed = 0x20,
  flag_lower = 0x40,
  flag_wide = 0x80,
};

enum length_modifier { length_none, length_h, length_hh, length_l, length_ll };

// Kept apart from an explicit 0, which prints no digits for a zero value and no bytes of a string.
constexpr int no_precision = -1;
constexpr int largest_int = 0x7fffffff;
constexpr uint64_t unlimited = ~0ull;

// Enough for a 64-bit value in octal; decimal fills 20 of it.
constexpr int digit_scratch_bytes = 22;

struct conversion_spec {
  uint32_t flags;
  int width;
  int precision;
  length_modifier length;
};

// Every byte advances the position; only those inside the buffer land.
struct output {
  char* buffer;
  uint64_t size;
  uint64_t position;

  void put(char c) {
    if (position < size) buffer[position] = c;
    ++position;
  }
  // Once the buffer is full the rest is added in one step, so a huge width costs no more than the
  // buffer's size. A negative count does nothing.
  void repeat(char c, int64_t count) {
    for (; count > 0 && position < size; --count) buffer[position++] = c;
    if (count > 0) position += static_cast<uint64_t>(count);
  }
  void put_bytes(const char* bytes, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) put(bytes[i]);
  }
  // A character of several bytes lands whole or not at all; the NUL at its
  // first position keeps a cut buffer from ending in half of it.
  void put_whole(const char* bytes, uint64_t count) {
    if (position < size) buffer[position] = 0;
    // The strict comparison keeps room for the final NUL: three bytes at position 5 need size 9.
    // With size 8 they are dropped and the position becomes 8, so nothing later can land behind
    // the gap.
    if (position + count < size)
      for (uint64_t i = 0; i < count; ++i) buffer[position + i] = bytes[i];
    position += count;
  }
};

bool is_high_surrogate(uint16_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The 20 decimal digits of value (leading zeros included) before end, by
// base-10000 groups of its 16-bit parts: 2^16, 2^32 and 2^48 are spread over
// the groups as 6|5536, 42|9496|7296 and 281|4749|7671|0656.
char* decimal_digits_backward(char* end, uint64_t value) {
  auto d0 = static_cast<uint32_t>(value & 0xffff);
  auto d1 = static_cast<uint32_t>((value >> 16) & 0xffff);
  auto d2 = static_cast<uint32_t>((value >> 32) & 0xffff);
  auto d3 = static_cast<uint32_t>(value >> 48);
  // Each sum holds one group plus the carry from the group below, and all fit in 32 bits; this one
  // is at most 13489 * 65535. For 65536 only d1 is 1: q is 5536, and the next group gets 6.
  uint32_t q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
  q = low_four_digits_backward(&end, q);
  q += 7671 * d3 + 9496 * d2 + 6 * d1;
  q = low_four_digits_backward(&end, q);
  q += 4749 * d3 + 42 * d2;
  q = low_four_digits_backward(&end, q);
  q += 281 * d3;
  q = low_four_digits_backward(&end, q);
  // The last quotient is at most 1844, the leading digits of 2^64 - 1, so it fits four digits.
  return four_digits_backward(end, q);
}

// Digits of value in base 8 or 16 before end, none for 0.
char* power_of_two_digits_backward(char* end, uint64_t value, unsigned int bits, const char* digit_text) {
  uint64_t mask = (1u << bits) - 1;
  for (; value != 0; value >>= bits) *--end = digit_text[value & mask];
  return end;
}

// Works out every length before writing: digits first, then precision, prefix and padding. The
// sums are 64-bit so that a width or precision near the int limit cannot overflow.
void emit_integer(output& out, const conversion_spec& spec, char conversion, uint64_t value) {
  uint32_t flags = spec.flags;
  int64_t precision = spec.precision;
  char sign = 0;
  if ((flags & flag_signed) && static_cast<int64_t>(value) < 0) {
    sign = '-';
    value = 0 - value;  // the magnitude, also of the most negative value
  } else if (flags & flag_signed) {
    sign = (flags & flag_plus) ? '+' : (flags & flag_space) ? ' ' : 0;
  }

  char scratch[digit_scratch_bytes];
  char* end = scratch + digit_scratch_bytes;
  char* digits;
  if (conversion == 'o') {
    digits = power_of_two_digits_backward(end, value, 3, "01234567");
  } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
    digits = power_of_two_digits_backward(end, value, 4, (flags & flag_lower) ? "0123456789abcdef" : "0123456789ABCDEF");
  } else {
    // Stripping all zeros leaves no digits for 0, matching the octal and hex helper.
    digits = decimal_digits_backward(end, value);
    while (digits < end && *digits == '0') ++digits;
  }
  int64_t digit_count = end - digits;

  // The default of 1 is what prints a zero value as "0"; an explicit precision of 0 prints nothing
  // for it.
  if (precision == no_precision) precision = 1;
  if (precision < digit_count) precision = digit_count;
  const char* prefix = nullptr;
  if (flags & flag_alternate) {
    // Octal marks itself with one more leading zero, unless the precision already supplies one: 8
    // becomes 010, and 0 stays a single 0.
    if (conversion == 'o' && precision == digit_count) ++precision;
    // A zero value gets the prefix too (0x0), except when precision 0 leaves no digits.
    if (conversion != 'o' && precision > 0) prefix = (conversion == 'X') ? "0X" : "0x";
  }
  int64_t leading = (sign != 0 ? 1 : 0) + (prefix != nullptr ? 2 : 0);
  // Zero fill is turned into precision so that the zeros follow the sign: -42 in width 6 has one
  // leading byte, precision 5, and prints -00042.
  if ((flags & flag_zero) && spec.width - leading > precision) precision = spec.width - leading;

  // This is negative when the number is wider than the field, and repeat then adds nothing.
  int64_t padding = spec.width - leading - precision;
  if (!(flags & flag_left)) out.repeat(' ', padding);
  if (sign != 0) out.put(sign);
  if (prefix != nullptr) out.put_bytes(prefix, 2);
  out.repeat('0', precision - digit_count);
  out.put_bytes(digits, static_cast<uint64_t>(digit_count));
  if (flags & flag_left) out.repeat(' ', padding);
}

// UTF-8 form of one code point; returns its byte count.
uint64_t encode_utf8(uint32_t code_point, char* bytes) {
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xc0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3f));
    return 2;
  }
  // For example U+20AC splits into 2, 02 and 2c and gives e2 82 ac.
  if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xe0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3f));
    return 3;
  }
  bytes[0] = static_cast<char>(0xf0 | (code_point >> 18));
  bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
  bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
  bytes[3] = static_cast<char>(0x80 | (code_point & 0x3f));
  return 4;
}

// Bytes the UTF-8 form of text takes within limit: a character that would
// cross the limit is left out whole, and so is a high surrogate whose three
// bytes would end exactly at it (a low surrogate may follow beyond).
uint64_t wide_text_length(const void* text, uint64_t limit) {
  uint64_t length = 0;
  for (uint64_t i = 0; length < limit && utf16_unit(text, i) != 0; ++i) {
    uint16_t unit = utf16_unit(text, i);
    // Three also fits an unpaired surrogate, whose replacement U+FFFD takes three bytes.
    uint64_t bytes = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (length + bytes > limit) break;
    if (is_high_surrogate(unit)) {
      // Past this test and the one above, at least four bytes are left, so a pair can be counted
      // without another check.
      if (length + 3 == limit) break;
      // The unit at i is not zero, so i + 1 is at most the terminator.
      if (is_low_surrogate(utf16_unit(text, i + 1))) {
        bytes = 4;
        ++i;
      }
    }
    length += bytes;
  }
  return length;
}

// The first length bytes of the UTF-8 form of text; unpaired surrogates
// become U+FFFD.
void emit_wide_text(output& out, const void* text, uint64_t length) {
  // There is no test for the terminator here: length must come from wide_text_length, which counts
  // characters the same way, so done meets it exactly.
  for (uint64_t done = 0, i = 0; done < length;) {
    uint16_t unit = utf16_unit(text, i++);
    if (unit < 0x80) {
      out.put(static_cast<char>(unit));
      ++done;
      continue;
    }
    uint32_t code_point = unit;
    if (is_high_surrogate(unit) && is_low_surrogate(utf16_unit(text, i))) {
      // For example d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
      code_point = 0x10000 + ((static_cast<uint32_t>(unit) - 0xd800) << 10) + (utf16_unit(text, i) - 0xdc00u);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      code_point = 0xfffd;
    }
    char bytes[4];
    uint64_t count = encode_utf8(code_point, bytes);
    out.put_whole(bytes, count);
    done += count;
  }
}

// Width counts output bytes, not characters, so a two-byte character fills two columns of it. The
// width is not negative here, as read_conversion_spec has already turned a negative one into left
// alignment.
void emit_padded_text(output& out, const conversion_spec& spec, const void* text, uint64_t length) {
  uint64_t width = static_cast<uint64_t>(spec.width);
  int64_t padding = length < width ? static_cast<int64_t>(width - length) : 0;
  if (!(spec.flags & flag_left)) out.repeat(' ', padding);
  if (spec.flags & flag_wide)
    emit_wide_text(out, text, length);
  else
    out.put_bytes(static_cast<const char*>(text), length);
  if (spec.flags & flag_left) out.repeat(' ', padding);
}

void emit_string(output& out, conversion_spec spec, const void* text) {
  // The limit also bounds the reading, so narrow text with a precision needs no NUL within that
  // many bytes.
  uint64_t limit = spec.precision == no_precision ? unlimited : static_cast<uint64_t>(spec.precision);
  if (text == nullptr) {
    spec.flags &= ~flag_wide;  // "(null)" is narrow text in either case
    // The replacement appears whole or not at all: a precision of 5 gives an empty string.
    emit_padded_text(out, spec, "(null)", limit >= 6 ? 6 : 0);
  } else if (spec.flags & flag_wide) {
    emit_padded_text(out, spec, text, wide_text_length(text, limit));
  } else {
    emit_padded_text(out, spec, text, BOOTLIB_NAME(strnlen)(static_cast<const char*>(text), limit));
  }
}

// Variadic short and char values arrive as int, so they are fetched as int, cut to size and
// sign-extended: 0xffff under %hd becomes -1. One l reads 64 bits, just as ll does.
uint64_t signed_argument(length_modifier length, va_list* arguments) {
  switch (length) {
    case length_h:
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(va_arg(*arguments, int))));
    case length_hh:
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(va_arg(*arguments, int))));
    case length_l:
    case length_ll:
      return static_cast<uint64_t>(va_arg(*arguments, long long));
    default:
      return static_cast<uint64_t>(static_cast<int64_t>(va_arg(*arguments, int)));
  }
}

// Zero-extends instead, so an int of -1 under %x gives eight f digits, not sixteen.
uint64_t unsigned_argument(length_modifier length, va_list* arguments) {
  switch (length) {
    case length_h:
      return static_cast<uint16_t>(va_arg(*arguments, unsigned int));
    case length_hh:
      return static_cast<uint8_t>(va_arg(*arguments, unsigned int));
    case length_l:
    case length_ll:
      return va_arg(*arguments, unsigned long long);
    default:
      return va_arg(*arguments, unsigned int);
  }
}

// Flags, width, precision and length modifier after a '%'.
conversion_spec read_conversion_spec(const char** format, va_list* arguments) {
  conversion_spec spec = {0, 0, no_precision, length_none};
  const char* f = *format;
  for (;; ++f) {
    if (*f == '-')
      spec.flags |= flag_left;
    else if (*f == '+')
      spec.flags |= flag_plus;
    else if (*f == ' ')
      spec.flags |= flag_space;
    else if (*f == '#')
      spec.flags |= flag_alternate;
    else if (*f == '0')
      spec.flags |= flag_zero;
    else
      break;
  }
  // A '*' takes its argument here, so the order is width, precision, then the value itself.
  spec.width = read_format_number(&f, arguments);
  if (spec.width < 0) {
    spec.flags |= flag_left;
    // The most negative int has no positive counterpart, so it becomes the largest width.
    spec.width = spec.width == -largest_int - 1 ? largest_int : -spec.width;
  }
  if (spec.flags & flag_left) spec.flags &= ~flag_zero;
  if (*f == '.') {
    ++f;
    spec.precision = read_format_number(&f, arguments);
    // A negative precision counts as none given and leaves the '0' flag in force; a real one,
    // including a bare '.', which reads as 0, cancels it.
    if (spec.precision < 0)
      spec.precision = no_precision;
    else
      spec.flags &= ~flag_zero;
  }
  if (*f == 'h') {
    ++f;
    spec.length = length_h;
    if (*f == 'h') {
      ++f;
      spec.length = length_hh;
    }
  } else if (*f == 'l') {
    ++f;
    spec.length = length_l;
    if (*f == 'l') {
      ++f;
      spec.length = length_ll;
    }
  }
  *format = f;
  return spec;
}

// One conversion; false for a conversion byte that ends the formatting.
bool emit_conversion(output& out, conversion_spec spec, char conversion, va_list* arguments) {
  switch (conversion) {
    case 'c':
    case 's': {
      // Text keeps only left alignment, so zero fill, signs and '#' have no effect on it.
      spec.flags &= flag_left;
      if (spec.length == length_l) spec.flags |= flag_wide;
      if (conversion == 's') {
        emit_string(out, spec, va_arg(*arguments, const void*));
      } else if (spec.flags & flag_wide) {
        // The added zero unit makes this a string, ending both the measuring and the look-ahead
        // for a low surrogate. A zero character therefore prints nothing, while %c puts out a zero
        // byte.
        const uint16_t units[2] = {static_cast<uint16_t>(va_arg(*arguments, int)), 0};
        emit_string(out, spec, units);
      } else {
        char byte = static_cast<char>(va_arg(*arguments, int));
        spec.precision = no_precision;
        emit_padded_text(out, spec, &byte, 1);
      }
      return true;
    }
    case 'd':
    case 'i':
      // emit_integer gives the 0x prefix to any flagged conversion other than octal, so '#' has to
      // be cleared for decimal.
      spec.flags = (spec.flags | flag_signed) & ~flag_alternate;
      emit_integer(out, spec, conversion, signed_argument(spec.length, arguments));
      return true;
    case 'u':
      spec.flags &= ~flag_alternate;
      emit_integer(out, spec, conversion, unsigned_argument(spec.length, arguments));
      return true;
    case 'x':
      spec.flags |= flag_lower;
      [[fallthrough]];
    case 'o':
    case 'X':
      emit_integer(out, spec, conversion, unsigned_argument(spec.length, arguments));
      return true;
    case 'p':
      spec.flags |= flag_lower;
      // Pointers show all 16 digits by default: 0x1000 prints as 0000000000001000.
      if (spec.precision == no_precision) spec.precision = 16;
      emit_integer(out, spec, conversion, reinterpret_cast<uintptr_t>(va_arg(*arguments, void*)));
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

// Leading zeros are kept, which the inner groups of a long number need: 42 gives 0042.
char* four_digits_backward(char* end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    uint32_t tenth = (value * 0xccd) >> 15;  // value / 10 for every value below 10000
    *--end = static_cast<char>('0' + (value - tenth * 10));
    value = tenth;
  }
  return end;
}

// For example 123456 writes 3456 and returns 12, which is carried into the next group.
uint32_t low_four_digits_backward(char** end, uint32_t value) {
  // value / 10000, exact for every value the decimal steps produce
  auto quotient = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346dc5d7) >> 43);
  *end = four_digits_backward(*end, value - quotient * 10000);
  return quotient;
}

int read_format_number(const char** format, va_list* arguments) {
  const char* f = *format;
  if (*f == '*') {
    *format = f + 1;
    return va_arg(*arguments, int);
  }
  // Digits saturate rather than wrap into a negative width.
  int64_t value = 0;
  for (; *f >= '0' && *f <= '9'; ++f) {
    value = value * 10 + (*f - '0');
    if (value > largest_int) value = largest_int;
  }
  *format = f;
  return static_cast<int>(value);
}

int stub_vsnprintf(char* buffer, uint64_t size, const char* format, va_list arguments) {
  // The helpers take a pointer to the list. Where va_list is an array type, a parameter of that
  // type is really a pointer, so its address would have the wrong type; a local copy avoids that.
  va_list own;
  va_copy(own, arguments);
  output out = {buffer, size, 0};
  const char* f = format;
  while (*f != 0) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    ++f;
    // Only a '%' directly after the first is literal; one after flags or a width ends the
    // formatting.
    if (*f == '%') {
      out.put(*f++);
      continue;
    }
    conversion_spec spec = read_conversion_spec(&f, &own);
    // Leaving before the step below also covers a format that ends in a lone '%', where f is on
    // the NUL.
    if (!emit_conversion(out, spec, *f, &own)) break;
    ++f;
  }
  va_end(own);
  // Cut output gives up its last stored byte: with size 8 and position 20 the NUL goes to index 7.
  if (size != 0) buffer[out.position < size - 1 ? out.position : size - 1] = 0;
  return static_cast<int>(out.position);
}

int stub_snprintf(char* buffer, uint64_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int length = stub_vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

}  // extern "C"
