#include "base/base64.h"

#include <array>

namespace zof::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

Error illegal(size_t offset) {
  return Error::msg("illegal base64 data at input byte " + std::to_string(offset));
}
}  // namespace

std::string encode(std::span<const uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string encode(std::string_view data) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::string> decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t si = 0;
  const size_t n = in.size();
  auto skip_newlines = [&] {
    while (si < n && (in[si] == '\r' || in[si] == '\n')) ++si;
  };
  for (;;) {
    // Read one quantum of up to four characters.
    uint32_t vals[4] = {0, 0, 0, 0};
    size_t got = 0;
    skip_newlines();
    if (si == n) return out;
    while (got < 4) {
      skip_newlines();
      if (si == n) {
        // Input ended inside a group: padding is required.
        // The offset counts back over the characters of the group only, not
        // over line breaks inside it.
        return illegal(si - got);
      }
      size_t pos = si;
      unsigned char c = static_cast<unsigned char>(in[si++]);
      if (c == '=') {
        // Padding is valid only after two or three characters.
        if (got < 2) return illegal(pos);
        if (got == 2) {
          skip_newlines();
          if (si == n) return illegal(n);
          // A wrong second padding byte is reported one byte early, at the
          // byte before it, as the decoders our clients compare with do.
          if (in[si] != '=') return illegal(si - 1);
          ++si;
        }
        skip_newlines();
        if (si < n) return illegal(si);
        uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6);
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        if (got == 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
        return out;
      }
      int8_t d = kTable[c];
      if (d < 0) return illegal(pos);
      vals[got++] = static_cast<uint32_t>(d);
    }
    uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
}

}  // namespace zof::base64
