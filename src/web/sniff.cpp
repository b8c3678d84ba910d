/*
 * Guesses a media type from the first bytes of a body by running tests in a fixed order, where the
 * first match wins. The markup tests skip leading blanks, while the other signatures are compared
 * from byte zero. Exact prefixes and masked patterns share one table format; MP4 has a small
 * parser of its own. When no signature fits, a scan for control bytes decides between binary and
 * text, so even an empty body gets a type.
 */
#include "web/sniff.h"

#include <cstdint>
#include <cstring>

namespace zof::web {

namespace {

constexpr size_t kSniffLen = 512;

bool is_ws(uint8_t b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool is_tag_end(uint8_t b) { return b == ' ' || b == '>'; }

uint8_t at(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }

// "<TAG" followed by a blank or ">", letters compared without case.
bool html_tag(std::string_view d, std::string_view tag) {
  // Needs one byte beyond the tag, so a body that ends right after the tag name does not match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t want = static_cast<uint8_t>(tag[i]);
    uint8_t got = at(d, i);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the pattern are folded,
    // so tags must be listed in capitals, and digits and punctuation have to match exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  return is_tag_end(at(d, tag.size()));
}

// substr stops at the end of the data, so a body shorter than the signature compares unequal.
bool prefix(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// Pattern with a mask: d[i] & mask[i] == pat[i] for every i.
bool masked(std::string_view d, std::string_view pat, std::string_view mask) {
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((at(d, i) & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pat[i])) return false;
  return true;
}

using namespace std::string_view_literals;

bool is_mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(at(d, 0)) << 24) | (uint32_t(at(d, 1)) << 16) | (uint32_t(at(d, 2)) << 8) | at(d, 3);
  // The whole box, whose length is the big-endian number in the first four bytes, must lie within
  // the bytes examined.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp"sv) return false;
  // Brands are four bytes each. A box of 24 bytes has them at 8, 16 and 20, and "mp4" as the first
  // three letters of one is enough.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (d.substr(st, 3) == "mp4"sv) return true;
  }
  return false;
}

// Leaves out tab, line feed, form feed, carriage return and escape (0x1B), which may occur in
// text. Bytes from 0x80 up count as text too.
bool is_binary_byte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string detect_content_type(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && is_ws(at(data, ws))) ++ws;
  const std::string_view trimmed = data.substr(ws);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // Short tags such as the one for B cannot swallow BODY or BR, because html_tag wants a blank or
  // a closing bracket after the name.
  for (auto tag : kHtmlTags)
    if (html_tag(trimmed, tag)) return "text/html; charset=utf-8";
  if (prefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (prefix(data, "%PDF-")) return "application/pdf";
  if (prefix(data, "%!PS-Adobe-")) return "application/postscript";

  // Byte order marks.
  if (masked(data, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  // The two bytes masked to zero may hold anything but must be present, so this mark needs a body
  // of at least four bytes.
  if (masked(data, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (masked(data, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv)) return "text/plain; charset=utf-8";

  struct Sig {
    std::string_view pat;
    std::string_view mask;  // empty: exact prefix
    const char* type;
  };
  static constexpr Sig kSigs[] = {
      // images
      {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
      {"BM"sv, {}, "image/bmp"},
      {"GIF87a"sv, {}, "image/gif"},
      {"GIF89a"sv, {}, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
      {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
      // audio and video
      {".snd"sv, {}, "audio/basic"},
      {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, {}, "audio/mpeg"},
      {"OggS\x00"sv, {}, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  for (const auto& s : kSigs) {
    if (s.mask.empty() ? prefix(data, s.pat) : masked(data, s.pat, s.mask)) return s.type;
  }
  if (is_mp4(data)) return "video/mp4";

  static constexpr Sig kLater[] = {
      {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
      // fonts: 34 arbitrary bytes, then "LP"
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
       "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
      {"OTTO"sv, {}, "font/otf"},
      {"ttcf"sv, {}, "font/collection"},
      {"wOFF"sv, {}, "font/woff"},
      {"wOF2"sv, {}, "font/woff2"},
      // archives
      {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
      {"PK\x03\x04"sv, {}, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
  };
  for (const auto& s : kLater) {
    if (s.mask.empty() ? prefix(data, s.pat) : masked(data, s.pat, s.mask)) return s.type;
  }

  // Scanning the trimmed part loses nothing, as the skipped blanks are not binary bytes.
  for (char c : trimmed)
    if (is_binary_byte(static_cast<uint8_t>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace zof::web
