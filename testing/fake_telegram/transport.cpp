// The transports of a data centre's port and of an MTProxy front, as bytes
// in and bytes out (see transport.h).
#include "transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/hex.h"
#include "crypto/crypto.h"
#include "internal.h"

namespace zof::fake {

namespace {

constexpr uint32_t kIntermediate = 0xeeeeeeee;
constexpr uint32_t kPaddedIntermediate = 0xdddddddd;
constexpr size_t kMaxPacket = 16 << 20;
constexpr size_t kMaxTlsRecord = (1 << 14) + 256;  // what a TLS 1.3 peer may send in one record
constexpr size_t kTlsChunk = 1 << 14;
constexpr size_t kReplayMemory = 100000;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

void put_be16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void append(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }

}  // namespace

// ---- primitives ------------------------------------------------------------------

AesCtr::AesCtr(BytesView key32, BytesView iv16) : ctx_(EVP_CIPHER_CTX_new()) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!c || key32.size() != 32 || iv16.size() != 16 ||
      EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key32.data(), iv16.data()) != 1)
    std::abort();
}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void AesCtr::apply(std::span<uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = int(std::min<size_t>(data.size() - done, 1 << 30)), out = 0;
    if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data() + done, &out, data.data() + done, n) != 1)
      std::abort();
    done += size_t(n);
  }
}

std::array<uint8_t, 32> hmac_sha256(BytesView key, BytesView data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len)) std::abort();
  return out;
}

std::optional<ProxySecret> parse_proxy_secret(std::string_view text) {
  auto decoded = hex::decode(text);
  if (!decoded) return std::nullopt;
  const Bytes& b = *decoded;
  ProxySecret s;
  size_t at = 0;
  if (b.size() == 16) {
    s.kind = ProxySecret::Kind::Classic;
  } else if (b.size() == 17 && b[0] == 0xdd) {
    s.kind = ProxySecret::Kind::Padded;
    at = 1;
  } else if (b.size() > 17 && b[0] == 0xee) {
    s.kind = ProxySecret::Kind::FakeTls;
    at = 1;
    s.domain.assign(b.begin() + 17, b.end());
  } else {
    return std::nullopt;
  }
  std::copy(b.begin() + long(at), b.begin() + long(at) + 16, s.key.begin());
  return s;
}

const char* kind_name(ProxySecret::Kind k) {
  switch (k) {
    case ProxySecret::Kind::Classic:
      return "classic";
    case ProxySecret::Kind::Padded:
      return "dd";
    case ProxySecret::Kind::FakeTls:
      return "ee";
  }
  return "?";
}

ObfuscatedKeys obfuscated_keys(BytesView h, BytesView secret) {
  ObfuscatedKeys k;
  uint8_t rev[48];
  std::reverse_copy(h.begin() + 8, h.begin() + 56, rev);
  auto key = [&](const uint8_t* p, std::array<uint8_t, 32>& out) {
    if (secret.empty()) return void(std::copy(p, p + 32, out.begin()));
    out = crypto::sha256({BytesView(p, 32), secret});
  };
  key(h.data() + 8, k.read_key);
  std::copy(h.begin() + 40, h.begin() + 56, k.read_iv.begin());
  key(rev, k.write_key);
  std::copy(rev + 32, rev + 48, k.write_iv.begin());
  return k;
}

// ---- fake-TLS --------------------------------------------------------------------

std::string check_tls_hello(BytesView r, const ProxySecret& secret, int64_t now) {
  if (r.size() < 76 || r[0] != 0x16 || r[5] != 0x01) return "not a TLS ClientHello";
  if (r[43] != 32) return "the ClientHello has no 32-byte session id";
  Bytes zeroed(r.begin(), r.end());
  std::fill(zeroed.begin() + 11, zeroed.begin() + 43, 0);
  auto mac = hmac_sha256(secret.key, zeroed);
  if (!std::equal(mac.begin(), mac.begin() + 28, r.begin() + 11)) return "bad ClientHello HMAC";
  int64_t t = int64_t(int32_t(get_u32(r.data() + 39) ^ get_u32(mac.data() + 28)));
  if (t > now + 3) return "ClientHello time " + std::to_string(t) + " is ahead of the server's";
  if (t < now - 600) return "ClientHello time " + std::to_string(t) + " is too old";
  // The server name: after the session id come the cipher suites, the
  // compression methods and the extensions.
  size_t pos = 76;
  auto need = [&](size_t n) { return pos + n <= r.size(); };
  if (!need(2)) return "truncated ClientHello";
  pos += 2 + be16(&r[pos]);
  if (!need(1)) return "truncated ClientHello";
  pos += 1 + r[pos];
  if (!need(2)) return "truncated ClientHello";
  size_t end = std::min(r.size(), pos + 2 + be16(&r[pos]));
  pos += 2;
  while (pos + 4 <= end) {
    uint32_t type = be16(&r[pos]), len = be16(&r[pos + 2]);
    pos += 4;
    if (pos + len > end) break;
    if (type == 0 && len >= 5 && r[pos + 2] == 0) {
      size_t nl = be16(&r[pos + 3]);
      if (5 + nl > len) return "bad server_name extension";
      std::string name(r.begin() + long(pos) + 5, r.begin() + long(pos + 5 + nl));
      if (name != secret.domain) return "server name '" + name + "' is not the proxy's domain";
      return "";
    }
    pos += len;
  }
  return "the ClientHello names no server";
}

Bytes tls_server_answer(BytesView hello, const ProxySecret& secret) {
  Bytes a;
  // ServerHello: TLS 1.3 as seen on the wire, echoing the session id.
  Bytes sh;
#pragma GCC diagnostic push
// g++ 12 at -O2 loses track of a vector's size across regrowth (GCC bug 106199).
#if !defined(__clang__)  // a warning of g++ alone
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  append(sh, {0x03, 0x03});
  sh.insert(sh.end(), 32, 0);  // the random, set below
  sh.push_back(0x20);
  sh.insert(sh.end(), hello.begin() + 44, hello.begin() + 76);
  append(sh, {0x13, 0x01, 0x00});
#pragma GCC diagnostic pop
  Bytes ext;
  append(ext, {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});
  auto share = crypto::random_bytes(32);
  ext.insert(ext.end(), share.begin(), share.end());
  append(ext, {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  put_be16(sh, ext.size());
  sh.insert(sh.end(), ext.begin(), ext.end());
  append(a, {0x16, 0x03, 0x03});
  put_be16(a, sh.size() + 4);
  a.push_back(0x02);
  a.push_back(0);
  put_be16(a, sh.size());
  a.insert(a.end(), sh.begin(), sh.end());
  append(a, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
  // An application-data record standing for the encrypted certificate.
  auto n = crypto::random_bytes(2);
  size_t cert = 1024 + (size_t(n[0]) << 8 | n[1]) % 3072;
  append(a, {0x17, 0x03, 0x03});
  put_be16(a, cert);
  auto body = crypto::random_bytes(cert);
  a.insert(a.end(), body.begin(), body.end());
  Bytes signed_part(hello.begin() + 11, hello.begin() + 43);
  signed_part.insert(signed_part.end(), a.begin(), a.end());
  auto mac = hmac_sha256(secret.key, signed_part);
  std::copy(mac.begin(), mac.end(), a.begin() + 11);
  return a;
}

bool ReplayGuard::seen(BytesView key) {
  std::string k(key.begin(), key.end());
  if (!keys_.insert(k).second) return true;
  order_.push_back(std::move(k));
  if (order_.size() > kReplayMemory) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

// ---- the connection's stream -----------------------------------------------------------

ServerTransport::ServerTransport(const ProxySecret& secret, ReplayGuard* replay)
    : secret_(secret), replay_(replay), stage_(Stage::Header), tls_(secret.kind == ProxySecret::Kind::FakeTls) {}

ServerTransport::~ServerTransport() = default;
ServerTransport::ServerTransport(ServerTransport&&) noexcept = default;
ServerTransport& ServerTransport::operator=(ServerTransport&&) noexcept = default;

ServerTransport::Status ServerTransport::refuse(std::string why) {
  stage_ = Stage::Refused;
  why_ = std::move(why);
  raw_.clear();
  stream_.clear();
  stream_pos_ = 0;
  return Status::Refused;
}

ServerTransport::Status ServerTransport::feed(BytesView in, int64_t now, std::vector<Bytes>& packets) {
  if (stage_ == Stage::Refused) return Status::Refused;
  if (tls_) {
    raw_.insert(raw_.end(), in.begin(), in.end());
    if (take_tls(now) == Status::Refused) return Status::Refused;
  } else {
    size_t from = stream_.size();
    stream_.insert(stream_.end(), in.begin(), in.end());
    if (read_) read_->apply(std::span(stream_).subspan(from));
  }
  return take_stream(packets);
}

ServerTransport::Status ServerTransport::take_tls(int64_t now) {
  size_t pos = 0;
  if (!tls_hello_done_) {
    // One record of 512 to 767 bytes, and nothing after it before the
    // answer: the hello MTProxy servers take.
    if (raw_.size() < 4) return Status::More;
    if (raw_[0] != 0x16 || raw_[1] != 0x03 || raw_[2] != 0x01) return refuse("not a TLS ClientHello record");
    if (raw_[3] != 0x02) return refuse("a ClientHello record not of 512 to 767 bytes");
    if (raw_.size() < 5) return Status::More;
    size_t len = be16(&raw_[3]);
    if (raw_.size() < 5 + len) return Status::More;
    if (raw_.size() > 5 + len) return refuse("data after the ClientHello before the server's answer");
    BytesView hello(raw_.data(), 5 + len);
    if (auto why = check_tls_hello(hello, *secret_, now); !why.empty()) return refuse(why);
    if (replay_ && replay_->seen(hello.subspan(11, 32))) return refuse("replayed ClientHello");
    out_ = tls_server_answer(hello, *secret_);
    hello_size_ = hello.size();
    tls_hello_done_ = true;
    pos = 5 + len;
  }
  // The client's change_cipher_spec, then application-data records, the
  // first of which holds the whole obfuscated2 header.
  static const uint8_t kCcs[6] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  if (ccs_pending_) {
    size_t n = std::min(raw_.size() - pos, sizeof kCcs);
    if (!std::equal(raw_.begin() + long(pos), raw_.begin() + long(pos + n), kCcs))
      return refuse("no change_cipher_spec after the hello");
    if (n < sizeof kCcs) {
      raw_.erase(raw_.begin(), raw_.begin() + long(pos));
      return Status::More;
    }
    pos += sizeof kCcs;
    ccs_pending_ = false;
  }
  while (raw_.size() - pos >= 5) {
    const uint8_t* r = raw_.data() + pos;
    size_t len = be16(r + 3);
    if (r[0] != 0x17 || r[1] != 0x03 || r[2] != 0x03) return refuse("not a TLS application-data record");
    if (len > kMaxTlsRecord) return refuse("TLS record too long");
    if (stream_.empty() && stage_ == Stage::Header && len < 64)
      return refuse("the first TLS record does not hold the obfuscated2 header");
    if (raw_.size() - pos < 5 + len) break;
    size_t from = stream_.size();
    stream_.insert(stream_.end(), r + 5, r + 5 + len);
    if (read_) read_->apply(std::span(stream_).subspan(from));
    pos += 5 + len;
  }
  raw_.erase(raw_.begin(), raw_.begin() + long(pos));
  return Status::More;
}

ServerTransport::Status ServerTransport::take_stream(std::vector<Bytes>& packets) {
  auto avail = [&] { return stream_.size() - stream_pos_; };
  if (stage_ == Stage::Start) {
    if (avail() < 4) return Status::More;
    uint32_t tag = get_u32(stream_.data());
    if (tag == kIntermediate || tag == kPaddedIntermediate) {
      padded_ = tag == kPaddedIntermediate;
      stream_pos_ = 4;
      stage_ = Stage::Frames;
    } else if (stream_[0] == 0xef) {
      return refuse("the abridged transport is not spoken here");
    } else {
      stage_ = Stage::Header;
    }
  }
  if (stage_ == Stage::Header) {
    if (tls_ && !tls_hello_done_) return Status::More;
    if (avail() < 64) return Status::More;
    BytesView h(stream_.data(), 64);
    BytesView secret;
    if (secret_) secret = secret_->key;
    ObfuscatedKeys k = obfuscated_keys(h, secret);
    read_ = std::make_unique<AesCtr>(k.read_key, k.read_iv);
    Bytes plain(h.begin(), h.end());
    read_->apply(plain);
    uint32_t tag = get_u32(plain.data() + 56);
    header_dc_ = int16_t(uint16_t(plain[60] | plain[61] << 8));
    if (tag != kIntermediate && tag != kPaddedIntermediate)
      return refuse("unknown obfuscated2 protocol tag (a wrong secret looks so)");
    if (secret_ && secret_->kind != ProxySecret::Kind::Classic && tag != kPaddedIntermediate)
      return refuse("a dd or ee secret takes the padded intermediate transport only");
    if (replay_ && replay_->seen(h.subspan(8, 48))) return refuse("replayed obfuscated2 header");
    padded_ = tag == kPaddedIntermediate;
    write_ = std::make_unique<AesCtr>(k.write_key, k.write_iv);
    read_->apply(std::span(stream_).subspan(64));
    stream_pos_ = 64;
    stage_ = Stage::Frames;
  }
  while (stage_ == Stage::Frames && avail() >= 4) {
    uint32_t len = get_u32(stream_.data() + stream_pos_) & 0x7fffffff;  // the top bit asks for a quick ack
    if (len < 4 || len > kMaxPacket) return refuse("bad packet length " + std::to_string(len));
    if (avail() < 4 + size_t(len)) break;
    BytesView p(stream_.data() + stream_pos_ + 4, len);
    if (padded_) p = strip_padding(p);
    packets.emplace_back(p.begin(), p.end());
    stream_pos_ += 4 + size_t(len);
  }
  if (stream_pos_ > 0 && (stream_pos_ == stream_.size() || stream_pos_ > (1 << 16))) {
    stream_.erase(stream_.begin(), stream_.begin() + long(stream_pos_));
    stream_pos_ = 0;
  }
  return Status::More;
}

Bytes ServerTransport::take_output() { return std::exchange(out_, {}); }

Bytes ServerTransport::frame(BytesView packet) {
  size_t pad = 0;
  if (padded_) pad = crypto::random_bytes(1)[0] % 16;
  Bytes f;
  f.reserve(packet.size() + pad + 4);
  put_u32(f, uint32_t(packet.size() + pad));
  f.insert(f.end(), packet.begin(), packet.end());
  if (pad) {
    auto r = crypto::random_bytes(pad);
    f.insert(f.end(), r.begin(), r.end());
  }
  if (write_) write_->apply(f);
  if (!tls_) return f;
  Bytes t;
  t.reserve(f.size() + 5 * (f.size() / kTlsChunk + 1));
  for (size_t at = 0; at < f.size(); at += kTlsChunk) {
    size_t n = std::min(kTlsChunk, f.size() - at);
    append(t, {0x17, 0x03, 0x03});
    put_be16(t, n);
    t.insert(t.end(), f.begin() + long(at), f.begin() + long(at + n));
  }
  return t;
}

std::string ServerTransport::describe() const {
  std::string s = tls_ ? "fake-tls/" : "";
  if (write_) s += "obfuscated2/";
  return s + (padded_ ? "padded_intermediate" : "intermediate");
}

BytesView strip_padding(BytesView p) {
  if (p.size() >= 20 && get_u64(p.data()) == 0) {
    uint32_t len = get_u32(p.data() + 16);
    return len <= p.size() - 20 ? p.first(20 + len) : p;
  }
  if (p.size() >= 24) return p.first(24 + (p.size() - 24) / 16 * 16);
  return p.first(std::min<size_t>(p.size(), 4));
}

}  // namespace zof::fake
