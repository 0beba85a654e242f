// The integer syntax of command-line option values.
#pragma once

#include <cstdint>
#include <string_view>

namespace frontd::options {

enum class IntSyntax { Ok, ParseError, OutOfRange };

struct ParsedInt {
  IntSyntax outcome = IntSyntax::Ok;
  int64_t value = 0;  // the number when outcome is Ok; otherwise 0
};

// Reads a signed 64-bit integer written as a whole word: an optional "+" or "-", then decimal
// digits, or "0x"/"0X" and hexadecimal digits, "0o"/"0O" or a bare leading "0" and octal digits,
// or "0b"/"0B" and binary digits. A single "_" may stand between two digits or between the base
// prefix and the first digit ("1_000", "0x_ff", "0_700"); nowhere else. Anything else, the empty
// word included, is a ParseError; a number outside [-2^63, 2^63-1] is OutOfRange. Digits are read
// left to right and a running value past 2^64-1 reports OutOfRange at once, so a word that
// overflows before its first bad character is OutOfRange rather than ParseError.
ParsedInt parseInt64(std::string_view word);

}  // namespace frontd::options
