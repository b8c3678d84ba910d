// The opening exchanges of a tunnel through a SOCKS5 proxy (RFC 1928, with
// RFC 1929 user/password authentication) or an HTTP proxy (CONNECT, Basic
// authentication), as bytes in and bytes out: the connection sends start(),
// hands every byte it reads to on_data() and sends what comes back, until
// the tunnel is open; the bytes after the proxy's answer are the far end's.
// https://www.rfc-editor.org/rfc/rfc1928
// https://www.rfc-editor.org/rfc/rfc1929
// https://www.rfc-editor.org/rfc/rfc9110#section-9.3.6 (CONNECT)
// https://www.rfc-editor.org/rfc/rfc7617 (Basic authentication)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "mtproto/proxy.h"

namespace zof::mtproto {

// Why a proxy did not give a way to Telegram, as /metrics counts it (in the
// order of metrics::kProxyFailureReasons, None first and not counted).
enum class ProxyFailure : uint8_t {
  None,
  Unreachable,  // no TCP connection to the proxy
  Credentials,  // it refused the credentials (or wants some and none were given)
  Refused,      // it refused the tunnel
  Protocol,     // it answered something that is not its protocol
  Closed,       // it closed the connection before Telegram answered
  Timeout,      // it did not answer in time
  Count
};

class ProxyTunnel {
 public:
  struct Step {
    Bytes send;         // to write to the proxy now
    bool open = false;  // the tunnel is open; leftover() holds the far end's first bytes
  };

  virtual ~ProxyTunnel() = default;
  // The exchange for a tunnel to `host` (an address or a name) and `port`.
  static std::unique_ptr<ProxyTunnel> make(const ProxySetting& proxy, const std::string& host, uint16_t port);

  virtual Bytes start() = 0;
  // Bytes from the proxy. An error says why it did not open (failure() then
  // classifies it).
  virtual Result<Step> on_data(BytesView in) = 0;
  BytesView leftover() const { return BytesView(buf_).subspan(used_); }
  ProxyFailure failure() const { return failure_; }

 protected:
  Error fail(ProxyFailure f, std::string text) {
    failure_ = f;
    return Error::msg(std::move(text));
  }
  Bytes buf_;        // what the proxy sent so far
  size_t used_ = 0;  // how much of it the exchange has read
  ProxyFailure failure_ = ProxyFailure::None;
};

}  // namespace zof::mtproto
