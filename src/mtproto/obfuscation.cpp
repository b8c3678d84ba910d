#include "mtproto/obfuscation.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

namespace zof::mtproto {

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A key of the stream: 32 bytes, hashed with the MTProxy secret when there is one.
std::array<uint8_t, 32> stream_key(const uint8_t* from, BytesView secret) {
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), from, 32);
  if (!secret.empty()) key = crypto::sha256({BytesView(key), secret});
  return key;
}

}  // namespace

bool obfuscation_header_allowed(BytesView r) {
  if (r.size() < 8 || r[0] == 0xef) return false;
  switch (le32(r.data())) {
    case 0x44414548:  // "HEAD"
    case 0x54534f50:  // "POST"
    case 0x20544547:  // "GET "
    case 0x4954504f:  // "OPTI"
    case 0xdddddddd:
    case 0xeeeeeeee:
    case 0x02010316:  // a TLS handshake record
      return false;
    default: break;
  }
  return le32(r.data() + 4) != 0;
}

Obfuscated2 Obfuscated2::client_from(BytesView random64, uint32_t tag, int16_t dc, BytesView secret) {
  Obfuscated2 o;
  std::memcpy(o.header.data(), random64.data(), 64);
  put_le32(o.header.data() + 56, tag);
  o.header[60] = static_cast<uint8_t>(static_cast<uint16_t>(dc));
  o.header[61] = static_cast<uint8_t>(static_cast<uint16_t>(dc) >> 8);
  std::array<uint8_t, 64> reversed = o.header;
  std::reverse(reversed.begin(), reversed.end());
  auto ekey = stream_key(o.header.data() + 8, secret);
  auto dkey = stream_key(reversed.data() + 8, secret);
  o.encrypt = crypto::AesCtr(ekey, BytesView(o.header.data() + 40, 16));
  o.decrypt = crypto::AesCtr(dkey, BytesView(reversed.data() + 40, 16));
  std::array<uint8_t, 64> sealed = o.header;
  o.encrypt.apply(sealed);
  std::memcpy(o.header.data() + 56, sealed.data() + 56, 8);
  return o;
}

Obfuscated2 Obfuscated2::client(uint32_t tag, int16_t dc, BytesView secret) {
  std::array<uint8_t, 64> r{};
  do {
    crypto::random_bytes(r);
  } while (!obfuscation_header_allowed(r));
  return client_from(r, tag, dc, secret);
}

// ---- fake-TLS ---------------------------------------------------------------

namespace {

class HelloWriter {
 public:
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void raw(BytesView v) { b.insert(b.end(), v.begin(), v.end()); }
  void raw(std::string_view v) { b.insert(b.end(), v.begin(), v.end()); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  // A length of `width` bytes, filled in by end().
  size_t begin(int width) {
    size_t at = b.size();
    b.insert(b.end(), size_t(width), 0);
    return at;
  }
  void end(size_t at, int width) {
    size_t len = b.size() - at - size_t(width);
    for (int i = 0; i < width; ++i) b[at + size_t(i)] = static_cast<uint8_t>(len >> (8 * (width - 1 - i)));
  }
  // An extension that holds one list of 16-bit values, its length in
  // `width` bytes.
  void extension(uint16_t type, int width, std::initializer_list<uint16_t> values) {
    u16(type);
    size_t ext = begin(2);
    size_t list = begin(width);
    for (uint16_t v : values) u16(v);
    end(list, width);
    end(ext, 2);
  }
  // An extension that holds one list of bytes, its length in one byte.
  void extension(uint16_t type, std::initializer_list<uint8_t> values) {
    u16(type);
    size_t ext = begin(2);
    u8(static_cast<uint8_t>(values.size()));
    for (uint8_t v : values) u8(v);
    end(ext, 2);
  }
  Bytes b;
};

// GREASE values (0x0a0a, 0x1a1a, ... 0xfafa), as browsers put them in.
uint16_t grease(uint8_t r) {
  uint8_t x = static_cast<uint8_t>((r & 0xf0) | 0x0a);
  return static_cast<uint16_t>(x << 8 | x);
}

constexpr size_t kHelloPayload = 512;  // the handshake record's payload, as browsers pad it

}  // namespace

Bytes fake_tls_hello(std::string_view domain, BytesView secret, uint32_t unix_time) {
  std::array<uint8_t, 4> g{};
  crypto::random_bytes(g);
  // Two GREASE values of one hello differ.
  if ((g[3] & 0xf0) == (g[2] & 0xf0)) g[3] = static_cast<uint8_t>(g[3] ^ 0x10);
  HelloWriter w;
  w.raw(BytesView(reinterpret_cast<const uint8_t*>("\x16\x03\x01"), 3));
  size_t record = w.begin(2);
  w.u8(0x01);  // client_hello
  size_t hs = w.begin(3);
  w.u16(0x0303);
  w.zeros(32);  // the random, signed below
  w.u8(32);
  w.raw(crypto::random_bytes(32));  // session id
  const uint16_t suites[] = {grease(g[0]), 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                             0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  w.u16(sizeof(suites));
  for (uint16_t s : suites) w.u16(s);
  w.u8(1);
  w.u8(0);  // no compression
  size_t exts = w.begin(2);
  w.u16(grease(g[2]));
  w.u16(0);
  // server_name
  w.u16(0x0000);
  size_t sni = w.begin(2);
  size_t sni_list = w.begin(2);
  w.u8(0);
  w.u16(static_cast<uint16_t>(domain.size()));
  w.raw(domain);
  w.end(sni_list, 2);
  w.end(sni, 2);
  w.u16(0x0017);  // extended_master_secret
  w.u16(0);
  w.u16(0xff01);  // renegotiation_info
  w.u16(1);
  w.u8(0);
  w.extension(0x000a, 2, {grease(g[1]), 0x001d, 0x0017});  // supported_groups
  w.extension(0x000b, {0});  // ec_point_formats: uncompressed
  w.u16(0x0023);  // session_ticket
  w.u16(0);
  w.u16(0x0010);  // application_layer_protocol_negotiation
  size_t alpn = w.begin(2);
  size_t alpn_list = w.begin(2);
  w.u8(2);
  w.raw(std::string_view("h2"));
  w.u8(8);
  w.raw(std::string_view("http/1.1"));
  w.end(alpn_list, 2);
  w.end(alpn, 2);
  w.u16(0x0005);  // status_request
  w.u16(5);
  w.u8(1);
  w.u16(0);
  w.u16(0);
  w.extension(0x000d, 2, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601});  // signature_algorithms
  w.u16(0x0012);  // signed_certificate_timestamp
  w.u16(0);
  w.u16(0x0033);  // key_share
  size_t ks = w.begin(2);
  size_t ks_list = w.begin(2);
  w.u16(grease(g[1]));
  w.u16(1);
  w.u8(0);
  w.u16(0x001d);
  w.u16(32);
  w.raw(crypto::x25519_random_public_key());
  w.end(ks_list, 2);
  w.end(ks, 2);
  w.extension(0x002d, {1});  // psk_key_exchange_modes: psk_dhe_ke
  w.extension(0x002b, 1, {grease(g[0]), 0x0304, 0x0303});  // supported_versions
  w.extension(0x001b, 1, {0x0002});  // compress_certificate: brotli
  w.u16(grease(g[3]));
  w.u16(1);
  w.u8(0);
  // padding up to the record size browsers send
  w.u16(0x0015);
  size_t used = w.b.size() + 2 - 5;
  size_t pad = used < kHelloPayload ? kHelloPayload - used : 0;
  w.u16(static_cast<uint16_t>(pad));
  w.zeros(pad);
  w.end(exts, 2);
  w.end(hs, 3);
  w.end(record, 2);

  auto mac = crypto::hmac_sha256(secret, {BytesView(w.b)});
  uint32_t last = le32(mac.data() + 28) ^ unix_time;
  put_le32(mac.data() + 28, last);
  std::memcpy(w.b.data() + 11, mac.data(), 32);
  return std::move(w.b);
}

std::array<uint8_t, 32> fake_tls_hello_random(BytesView hello) {
  std::array<uint8_t, 32> r{};
  if (hello.size() >= 43) std::memcpy(r.data(), hello.data() + 11, 32);
  return r;
}

Result<std::optional<size_t>> fake_tls_check_answer(BytesView in, BytesView client_random, BytesView secret) {
  static const uint8_t kHandshake[] = {0x16, 0x03, 0x03};
  static const uint8_t kCcsThenData[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x17, 0x03, 0x03};
  size_t at = 0;
  for (BytesView prefix : {BytesView(kHandshake), BytesView(kCcsThenData)}) {
    size_t have = std::min(in.size() - at, prefix.size());
    if (!std::equal(prefix.begin(), prefix.begin() + long(have), in.begin() + long(at)))
      return Error::msg("the MTProxy's answer to the TLS hello is not a TLS answer");
    if (in.size() - at < prefix.size() + 2) return std::optional<size_t>();
    at += prefix.size();
    size_t len = size_t(in[at]) << 8 | in[at + 1];
    at += 2;
    if (in.size() - at < len) return std::optional<size_t>();
    at += len;
  }
  if (at < 43) return Error::msg("the MTProxy's answer to the TLS hello is too short");
  Bytes answer(in.begin(), in.begin() + long(at));
  std::array<uint8_t, 32> got{};
  std::memcpy(got.data(), answer.data() + 11, 32);
  std::fill(answer.begin() + 11, answer.begin() + 43, 0);
  auto want = crypto::hmac_sha256(secret, {client_random, BytesView(answer)});
  if (got != want) return Error::msg("the MTProxy's answer to the TLS hello has a wrong signature");
  return std::optional<size_t>(at);
}

Result<size_t> TlsRecordReader::open(std::span<uint8_t> data) {
  size_t out = 0;
  size_t i = 0;
  while (i < data.size()) {
    if (left_ == 0) {
      head_[head_len_++] = data[i++];
      if (head_len_ < 5) continue;
      head_len_ = 0;
      if (head_[0] != 0x17 || head_[1] != 0x03 || head_[2] != 0x03)
        return Error::msg("the MTProxy sent something other than a TLS application-data record");
      left_ = size_t(head_[3]) << 8 | head_[4];
      continue;
    }
    size_t n = std::min(left_, data.size() - i);
    std::memmove(data.data() + out, data.data() + i, n);
    out += n;
    i += n;
    left_ -= n;
  }
  return out;
}

void tls_wrap_records(BytesView data, Bytes& out, bool first) {
  static const uint8_t kCcs[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  if (first) out.insert(out.end(), std::begin(kCcs), std::end(kCcs));
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min(kMaxTlsPayload, data.size() - at);
    const uint8_t head[] = {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  }
}

// ---- the stream ---------------------------------------------------------------

ObfuscatedStream::ObfuscatedStream(Obfuscated2 o, bool padded, bool tls)
    : o_(std::move(o)), padded_(padded), tls_(tls) {}

std::span<uint8_t> ObfuscatedStream::seal(Bytes& frame) {
  if (padded_ && frame.size() >= 4) {
    uint8_t r = 0;
    crypto::random_bytes(std::span<uint8_t>(&r, 1));
    size_t pad = r % 16;
    size_t at = frame.size();
    frame.resize(at + pad);
    crypto::random_bytes(std::span<uint8_t>(frame.data() + at, pad));
    put_le32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
  }
  o_.encrypt.apply(frame);
  const bool first = !header_sent_;
  header_sent_ = true;
  if (!tls_) {
    if (!first) return frame;
    wire_.assign(o_.header.begin(), o_.header.end());
    wire_.insert(wire_.end(), frame.begin(), frame.end());
    return wire_;
  }
  wire_.clear();
  if (first) {
    Bytes data(o_.header.begin(), o_.header.end());
    data.insert(data.end(), frame.begin(), frame.end());
    tls_wrap_records(data, wire_, true);
  } else {
    tls_wrap_records(frame, wire_, false);
  }
  return wire_;
}

Result<size_t> ObfuscatedStream::open(std::span<uint8_t> data) {
  size_t n = data.size();
  if (tls_) {
    auto r = reader_.open(data);
    if (!r) return r.error();
    n = *r;
  }
  o_.decrypt.apply(data.first(n));
  return n;
}

}  // namespace zof::mtproto
