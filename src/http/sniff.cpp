// Content sniffing: the signature tables of the WHATWG MIME Sniffing standard, in the order in
// which servers apply them to replies (markup and text signatures, images, audio and video,
// fonts, archives, then the text-or-binary decision).
#include "http/sniff.hpp"

#include <cstdint>
#include <string_view>

namespace frontd::http {

namespace {

constexpr size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The standard's "binary data bytes": controls that plain text does not use.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view skipWhitespace(std::string_view data) {
  while (!data.empty() && isWhitespace(static_cast<unsigned char>(data.front()))) {
    data.remove_prefix(1);
  }
  return data;
}

// data & mask == pattern, byte by byte over the pattern's length; "" as mask means all 0xFF.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag or comment opener after optional whitespace, letters in any case, followed by a
// tag-terminating byte (a blank or ">").
bool matchesHtml(std::string_view data, std::string_view upperTag) {
  data = skipWhitespace(data);
  if (data.size() <= upperTag.size()) return false;
  for (size_t i = 0; i < upperTag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (upperTag[i] >= 'A' && upperTag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(upperTag[i])) return false;
  }
  char terminator = data[upperTag.size()];
  return terminator == ' ' || terminator == '>';
}

uint32_t bigEndian32(std::string_view data) {
  return (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(data[2])} << 8) |
         uint32_t{static_cast<unsigned char>(data[3])};
}

// The standard's "signature for MP4": an ftyp box naming an "mp4" brand.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (uint32_t at = 16; at + 3 <= boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The standard's "signature for WebM": an EBML header whose DocType element (0x42 0x82) holds
// "webm", possibly after zero padding.
bool matchesWebm(std::string_view data) {
  if (!data.starts_with("\x1A\x45\xDF\xA3")) return false;
  for (size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    at += 2;
    if (at >= data.size()) return false;
    // The element's size is a variable-length integer whose length is one plus the number of
    // leading zero bits of its first byte.
    unsigned char first = static_cast<unsigned char>(data[at]);
    size_t sizeLength = 1;
    for (unsigned char mask = 0x80; mask != 0 && (first & mask) == 0; mask >>= 1) ++sizeLength;
    at += sizeLength;
    if (at + 4 > data.size()) return false;
    std::string_view rest = data.substr(at);
    while (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
    return rest.starts_with("webm");
  }
  return false;
}

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte compared exactly
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Checked after the markup signatures, before the text-or-binary decision. "\xFF" in a mask
// compares a byte exactly, "\x00" ignores it (the "????" of RIFF and FORM containers).
constexpr Signature kSignatures[] = {
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
};

// Fonts and archives come after the MP4 and WebM checks.
constexpr Signature kLateSignatures[] = {
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    // Embedded OpenType: 34 bytes of header, then "LP".
    {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     std::string_view(
         "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
     "application/vnd.ms-fontobject"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    // RAR 4 and RAR 5 (the standard's table has a blank where the files have "!").
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
};

}  // namespace

std::string_view detectContentType(std::span<const char> bytes) {
  std::string_view data(bytes.data(), bytes.size() < kSniffLength ? bytes.size() : kSniffLength);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtml(data, tag)) return "text/html; charset=utf-8";
  }
  if (skipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Signature& sig : kSignatures) {
    if (matchesMasked(data, sig.pattern, sig.mask)) return sig.type;
  }
  if (matchesMp4(data)) return "video/mp4";
  if (matchesWebm(data)) return "video/webm";
  for (const Signature& sig : kLateSignatures) {
    if (matchesMasked(data, sig.pattern, sig.mask)) return sig.type;
  }
  for (unsigned char c : data) {
    if (isBinaryDataByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace frontd::http
