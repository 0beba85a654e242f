// Content sniffing: one row per signature family, plus the edges of the text decision.
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace frontd::http {
namespace {

using namespace std::string_literals;

// Feeds the opening bytes of a body to detectContentType and compares the media type it answers.
// The table covers bodies known by a signature and those left to the fallback, where a body is
// plain text unless it holds a binary control byte, which makes it application/octet-stream. The
// second test fixes how far into the body that decision looks. The body is a std::string so that
// it can hold NUL bytes.
struct Row {
  std::string name;
  std::string body;
  std::string_view want;
};

// The s suffix keeps what follows a NUL; a plain literal would be cut there. Literals are split
// before letters such as the f of "ftyp" or the A of "AIFF", which the hex escape ahead of them
// would otherwise swallow as digits.
TEST(DetectContentType, Table) {
  // clang-format off
  const std::string mp4 = "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s;
  // The box size is 0x18, or 24 bytes, exactly the length of this body. Neither the major brand
  // "isom" nor the first compatible brand "iso2" decides here; the match comes from "mp41" at byte
  // 20.
  const std::string mp4LaterBrand = "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "iso2mp41"s;
  // The type name follows the bytes 42 82 84 and starts at byte 12 here, behind another element.
  // The row with "mkvx" opens with the same four bytes and is not webm, so the opening alone must
  // not decide.
  const std::string webm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s;
  // Whitespace may come before markup but not before "%PDF-". A tag counts only when a blank or
  // '>' ends it: "<html" at the end of the data and "<abbr>", which merely begins like "<a", are
  // both text. The RIFF kinds differ only in the name at byte 8, after a four-byte size. The mp4
  // box beyond data claims 0x110, or 272 bytes, but has 16, so its brand does not count. ESC and
  // form feed are still text; NUL and vertical tab are not.
  const Row rows[] = {
      {"empty",                 "",                                  "text/plain; charset=utf-8"},
      {"html doctype",          "<!DOCTYPE HTML><html>",             "text/html; charset=utf-8"},
      {"html any case",         "<!doctype html>",                   "text/html; charset=utf-8"},
      {"html after whitespace", " \t\r\n<HtMl>",                     "text/html; charset=utf-8"},
      {"html tag then blank",   "<a href=x>",                        "text/html; charset=utf-8"},
      {"html comment",          "<!-- x -->",                        "text/html; charset=utf-8"},
      {"tag without end",       "<html",                             "text/plain; charset=utf-8"},
      {"other tag",             "<abbr>",                            "text/plain; charset=utf-8"},
      {"xml",                   "\n<?xml version=\"1.0\"?>",         "text/xml; charset=utf-8"},
      {"pdf",                   "%PDF-1.7\n",                        "application/pdf"},
      {"pdf not after blank",   " %PDF-1.7\n",                       "text/plain; charset=utf-8"},
      {"postscript",            "%!PS-Adobe-3.0",                    "application/postscript"},
      {"utf-16be bom",          "\xFE\xFF\x00h",                     "text/plain; charset=utf-16be"},
      {"utf-16le bom",          "\xFF\xFEh\x00"s,                    "text/plain; charset=utf-16le"},
      {"utf-8 bom",             "\xEF\xBB\xBFhi",                    "text/plain; charset=utf-8"},
      {"icon",                  "\x00\x00\x01\x00\x01\x00"s,         "image/x-icon"},
      {"bmp",                   "BM\x00\x01"s,                       "image/bmp"},
      {"gif",                   "GIF89a\x01\x00"s,                   "image/gif"},
      {"webp",                  "RIFF\x10\x00\x00\x00WEBPVP8 "s,     "image/webp"},
      {"png",                   "\x89PNG\r\n\x1A\n\x00\x00"s,        "image/png"},
      {"jpeg",                  "\xFF\xD8\xFF\xE0",                  "image/jpeg"},
      {"aiff",                  "FORM\x00\x00\x00\x10" "AIFF"s,      "audio/aiff"},
      {"mp3 with id3",          "ID3\x03\x00"s,                      "audio/mpeg"},
      {"ogg",                   "OggS\x00\x02"s,                     "application/ogg"},
      {"midi",                  "MThd\x00\x00\x00\x06\x00\x01"s,     "audio/midi"},
      {"avi",                   "RIFF\x10\x00\x00\x00" "AVI LIST"s,  "video/avi"},
      {"wave",                  "RIFF\x10\x00\x00\x00WAVEfmt "s,     "audio/wave"},
      {"mp4 major brand",       mp4,                                 "video/mp4"},
      {"mp4 compatible brand",  mp4LaterBrand,                       "video/mp4"},
      {"mp4 box beyond data",   "\x00\x00\x01\x10" "ftypmp42xxxx"s,  "application/octet-stream"},
      {"webm",                  webm,                                "video/webm"},
      {"ebml not webm",         "\x1A\x45\xDF\xA3\x9F\x42\x82\x84mkvx"s, "application/octet-stream"},
      {"ttf",                   "\x00\x01\x00\x00\x00\x10"s,         "font/ttf"},
      {"otf",                   "OTTO\x00\x10"s,                     "font/otf"},
      {"font collection",       "ttcf\x00\x01"s,                     "font/collection"},
      {"woff",                  "wOFF\x00\x01"s,                     "font/woff"},
      {"woff2",                 "wOF2\x00\x01"s,                     "font/woff2"},
      {"eot",                   std::string(34, '\x01') + "LP",      "application/vnd.ms-fontobject"},
      {"gzip",                  "\x1F\x8B\x08\x00"s,                 "application/x-gzip"},
      {"zip",                   "PK\x03\x04\x14\x00"s,               "application/zip"},
      {"rar4",                  "Rar!\x1A\x07\x00\xCF"s,             "application/x-rar-compressed"},
      {"rar5",                  "Rar!\x1A\x07\x01\x00"s,             "application/x-rar-compressed"},
      {"plain text",            "hello, world\n",                    "text/plain; charset=utf-8"},
      {"text with esc and ff",  "a\x1B[0m\f\tb\r\n",                 "text/plain; charset=utf-8"},
      {"utf-8 text",            "gr\xC3\xBC\xC3\x9F",                "text/plain; charset=utf-8"},
      {"nul byte",              "ab\x00"s,                           "application/octet-stream"},
      {"vertical tab",          "a\vb",                              "application/octet-stream"},
  };
  // clang-format on
  for (const Row& row : rows) {
    // Many bodies hold unprintable bytes, so the trace shows the row's name instead.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detectContentType(row.body), row.want);
  }
}

// In the last case 508 blanks leave room for only "<htm" inside the window, so the body falls
// through to plain text.
TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The NUL is at index 512, the first byte outside the window, and goes unseen.
  EXPECT_EQ(detectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // One byte earlier, at index 511, it is the last byte inside and turns the whole body binary.
  EXPECT_EQ(detectContentType(std::string(511, 'a') + std::string(1, '\0')),
            "application/octet-stream");
  // A signature that would end past the window does not match.
  EXPECT_EQ(detectContentType(std::string(508, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace frontd::http
