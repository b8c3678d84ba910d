// What a proxy sends back before the tunnel opens, and the settings text a
// user pastes: the SOCKS5 and HTTP CONNECT exchanges, the fake-TLS answer
// check, the TLS record reader and the ZOF_PROXY parser.
#include <algorithm>
#include <string>

#include "mtproto/obfuscation.h"
#include "mtproto/proxy.h"
#include "mtproto/tunnel.h"
#include "targets.h"

namespace zof::fuzz {
namespace {

using namespace zof::mtproto;

// Feeds the answer in pieces of `piece` bytes until the tunnel opens or fails.
void run_tunnel(const ProxySetting& p, BytesView in, size_t piece) {
  auto t = ProxyTunnel::make(p, "149.154.167.51", 443);
  (void)t->start();
  size_t fed = 0;
  while (fed < in.size()) {
    size_t n = std::min(piece, in.size() - fed);
    auto s = t->on_data(in.subspan(fed, n));
    fed += n;
    if (!s) {
      ZOF_FUZZ_CHECK(t->failure() != ProxyFailure::None, "a refused tunnel says why");
      return;
    }
    ZOF_FUZZ_CHECK(t->failure() == ProxyFailure::None, "a tunnel still going has no failure");
    if (s->open) {
      ZOF_FUZZ_CHECK(t->leftover().size() <= fed, "the far end's bytes lie within what came");
      return;
    }
  }
}

}  // namespace

void proxy_answer(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t piece = std::max<size_t>(1, data[0] % 32);
  BytesView in(data + 1, size - 1);

  ProxySetting socks;
  socks.kind = ProxyKind::Socks5;
  socks.host = "127.0.0.1";
  socks.port = 1080;
  run_tunnel(socks, in, piece);
  socks.user = "user";
  socks.password = "password";
  run_tunnel(socks, in, piece);
  ProxySetting http = socks;
  http.kind = ProxyKind::Http;
  run_tunnel(http, in, piece);

  // The fake-TLS answer: once it says it is complete, more bytes do not
  // change where it ends.
  const Bytes secret(16, 0x42), client_random(32, 0x24);
  auto whole = fake_tls_check_answer(in, client_random, secret);
  if (whole && *whole) {
    ZOF_FUZZ_CHECK(**whole <= in.size(), "the answer lies within what came");
    auto again = fake_tls_check_answer(in.first(**whole), client_random, secret);
    ZOF_FUZZ_CHECK(again && *again && **again == **whole, "the answer ends where it ended");
  }

  // Records unwrapped in pieces give what unwrapping them at once gives.
  Bytes all(in.begin(), in.end());
  TlsRecordReader at_once;
  auto n_all = at_once.open(all);
  TlsRecordReader pieces;
  Bytes got;
  bool failed = false;
  for (size_t i = 0; i < in.size() && !failed; i += piece) {
    Bytes chunk(in.begin() + long(i), in.begin() + long(std::min(in.size(), i + piece)));
    auto n = pieces.open(chunk);
    if (!n) {
      failed = true;
      break;
    }
    ZOF_FUZZ_CHECK(*n <= chunk.size(), "a record's payload is no longer than its bytes");
    got.insert(got.end(), chunk.begin(), chunk.begin() + long(*n));
  }
  ZOF_FUZZ_CHECK(failed == !n_all, "the reader fails the same in pieces");
  if (n_all) ZOF_FUZZ_CHECK(got == Bytes(all.begin(), all.begin() + long(*n_all)), "pieces give the same payload");

  // The same bytes as a ZOF_PROXY value.
  auto p = parse_proxy(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  if (p && p->enabled()) {
    ZOF_FUZZ_CHECK(p->port != 0, "a parsed proxy has a port");
    ZOF_FUZZ_CHECK(p->kind != ProxyKind::MtProxy || p->secret.size() == 16, "an MTProxy key is 16 bytes");
    ZOF_FUZZ_CHECK(p->secret_kind != SecretKind::FakeTls || !p->domain.empty(), "fake-TLS has a domain");
  }
}

}  // namespace zof::fuzz
