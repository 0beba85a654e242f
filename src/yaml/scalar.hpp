// The YAML 1.1 types of scalars and the typed values that decoders take from nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "yaml/document.hpp"

namespace frontd::yaml {

enum class ScalarType { Null, Bool, Int, Float, Timestamp, Str };

// The type of a scalar node. A quoted or block scalar is always Str. A plain one resolves as
// YAML 1.1 does: "", ~, null, Null, NULL are Null; y/Y/yes/Yes/YES/on/On/ON/true/True/TRUE and
// n/N/no/No/NO/off/Off/OFF/false/False/FALSE are Bool; a date such as 2024-01-31 (optionally
// with a time) is Timestamp; a signed integer in base 10, or with 0x, 0o, 0b or a bare leading
// 0 (octal), underscores ignored, that fits 64 bits is Int; a number matching
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? or .inf/.nan is Float; anything else Str.
// An explicit !!str or !!null tag decides the type; another standard tag resolves the value as
// a plain scalar; any other tag gives Str.
ScalarType scalarType(const Node& scalar);

// Whether node is a scalar of type Null.
bool isNull(const Node& node);

// The node's type as messages show it: the written tag with "tag:yaml.org,2002:" shortened to
// "!!", else "!!map", "!!seq" or the scalar's type ("!!null", "!!bool", "!!int", "!!float",
// "!!timestamp", "!!str").
std::string shortTag(const Node& node);

// The text of a scalar: its characters as written after quoting and escapes are resolved, or
// "" for a Null. nullopt for a mapping or a sequence.
std::optional<std::string> textValue(const Node& node);

// The truth value of a Bool scalar; nullopt for anything else, quoted truth words included.
std::optional<bool> boolValue(const Node& node);

// The signed 64-bit value of an Int scalar, or of a Float one cut toward zero (8080.9 gives
// 8080, 0800 gives 800). nullopt for other types and for values outside the signed 64-bit range.
std::optional<int64_t> int64Value(const Node& node);

}  // namespace frontd::yaml
