#include "mtproto/tunnel.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "base/base64.h"
#include "base/metrics.h"

namespace zof::mtproto {

// The client counts failure f in metrics' proxy_failures[f - 1].
static_assert(size_t(ProxyFailure::Count) - 1 == metrics::kProxyFailureReasons.size(),
              "every failure but None has its label in /metrics");

namespace {

// ---- SOCKS5 -----------------------------------------------------------------

const char* socks5_reply_text(uint8_t rep) {
  switch (rep) {
    case 1: return "general failure";
    case 2: return "connection not allowed by its rules";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown failure";
  }
}

class Socks5Tunnel : public ProxyTunnel {
 public:
  Socks5Tunnel(const ProxySetting& p, const std::string& host, uint16_t port)
      : user_(p.user), password_(p.password), host_(host), port_(port) {}

  Bytes start() override {
    // With credentials both methods are offered: the proxy may not need them.
    if (user_.empty()) return {0x05, 0x01, 0x00};
    return {0x05, 0x02, 0x00, 0x02};
  }

  Result<Step> on_data(BytesView in) override {
    buf_.insert(buf_.end(), in.begin(), in.end());
    Step step;
    for (;;) {
      BytesView rest = leftover();
      switch (state_) {
        case State::Method: {
          if (rest.size() < 2) return step;
          used_ += 2;
          if (rest[0] != 0x05) return fail(ProxyFailure::Protocol, "the SOCKS5 proxy answered in another protocol");
          if (rest[1] == 0x00) {
            append(step.send, connect_request());
            state_ = State::Reply;
          } else if (rest[1] == 0x02 && !user_.empty()) {
            append(step.send, auth_request());
            state_ = State::Auth;
          } else if (rest[1] == 0xff || rest[1] == 0x02) {
            return fail(ProxyFailure::Credentials, "the SOCKS5 proxy accepts none of the offered authentications");
          } else {
            return fail(ProxyFailure::Protocol, "the SOCKS5 proxy chose a method that was not offered");
          }
          break;
        }
        case State::Auth: {
          if (rest.size() < 2) return step;
          used_ += 2;
          if (rest[0] != 0x01) return fail(ProxyFailure::Protocol, "the SOCKS5 proxy answered the authentication in another protocol");
          if (rest[1] != 0x00) return fail(ProxyFailure::Credentials, "the SOCKS5 proxy refused the user name and password");
          append(step.send, connect_request());
          state_ = State::Reply;
          break;
        }
        case State::Reply: {
          if (rest.size() < 5) return step;
          if (rest[0] != 0x05) return fail(ProxyFailure::Protocol, "the SOCKS5 proxy answered the CONNECT in another protocol");
          if (rest[1] != 0x00)
            return fail(ProxyFailure::Refused, std::string("the SOCKS5 proxy refused the tunnel: ") + socks5_reply_text(rest[1]));
          size_t len;
          switch (rest[3]) {
            case 0x01: len = 4 + 4 + 2; break;
            case 0x04: len = 4 + 16 + 2; break;
            case 0x03: len = 4 + 1 + size_t(rest[4]) + 2; break;
            default: return fail(ProxyFailure::Protocol, "the SOCKS5 proxy's answer has an unknown address type");
          }
          if (rest.size() < len) return step;
          used_ += len;
          step.open = true;
          state_ = State::Open;
          return step;
        }
        case State::Open: return step;
      }
    }
  }

 private:
  enum class State { Method, Auth, Reply, Open };

  static void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

  Bytes auth_request() const {
    Bytes b{0x01, static_cast<uint8_t>(user_.size())};
    b.insert(b.end(), user_.begin(), user_.end());
    b.push_back(static_cast<uint8_t>(password_.size()));
    b.insert(b.end(), password_.begin(), password_.end());
    return b;
  }

  Bytes connect_request() const {
    Bytes b{0x05, 0x01, 0x00};
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host_, ec);
    if (!ec && addr.is_v4()) {
      b.push_back(0x01);
      auto a = addr.to_v4().to_bytes();
      b.insert(b.end(), a.begin(), a.end());
    } else if (!ec && addr.is_v6()) {
      b.push_back(0x04);
      auto a = addr.to_v6().to_bytes();
      b.insert(b.end(), a.begin(), a.end());
    } else {
      b.push_back(0x03);
      b.push_back(static_cast<uint8_t>(std::min<size_t>(host_.size(), 255)));
      b.insert(b.end(), host_.begin(), host_.begin() + long(std::min<size_t>(host_.size(), 255)));
    }
    b.push_back(static_cast<uint8_t>(port_ >> 8));
    b.push_back(static_cast<uint8_t>(port_));
    return b;
  }

  std::string user_, password_, host_;
  uint16_t port_;
  State state_ = State::Method;
};

// ---- HTTP CONNECT -------------------------------------------------------------

// The longest answer head accepted before the tunnel opens.
constexpr size_t kMaxHttpHead = 16 << 10;

class HttpTunnel : public ProxyTunnel {
 public:
#pragma GCC diagnostic push
// g++ 12 at -O2 takes "literal" + std::string for an overlapping copy (GCC bug 105329).
#if !defined(__clang__)  // a warning of g++ alone
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  HttpTunnel(const ProxySetting& p, const std::string& host, uint16_t port)
      : user_(p.user), password_(p.password), target_(host.find(':') != std::string::npos ? "[" + host + "]" : host) {
    target_ += ":" + std::to_string(port);
  }
#pragma GCC diagnostic pop

  Bytes start() override {
    std::string req = "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n";
    if (!user_.empty()) req += "Proxy-Authorization: Basic " + base64::encode(user_ + ":" + password_) + "\r\n";
    req += "\r\n";
    return Bytes(req.begin(), req.end());
  }

  Result<Step> on_data(BytesView in) override {
    buf_.insert(buf_.end(), in.begin(), in.end());
    static const char kEnd[] = "\r\n\r\n";
    auto end = std::search(buf_.begin(), buf_.end(), kEnd, kEnd + 4);
    if (end == buf_.end()) {
      if (buf_.size() > kMaxHttpHead) return fail(ProxyFailure::Protocol, "the HTTP proxy's answer has no end");
      return Step{};
    }
    used_ = size_t(end - buf_.begin()) + 4;
    std::string_view head(reinterpret_cast<const char*>(buf_.data()), used_);
    // "HTTP/1.1 200 Connection established"
    if (head.substr(0, 7) != "HTTP/1." || head.size() < 12 || head[8] != ' ')
      return fail(ProxyFailure::Protocol, "the HTTP proxy answered in another protocol");
    int status = 0;
    auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
    if (ec != std::errc() || p != head.data() + 12) return fail(ProxyFailure::Protocol, "the HTTP proxy's answer has no status");
    if (status == 401 || status == 407)
      return fail(ProxyFailure::Credentials, "the HTTP proxy wants other credentials (status " + std::to_string(status) + ")");
    if (status < 200 || status > 299)
      return fail(ProxyFailure::Refused, "the HTTP proxy refused the tunnel (status " + std::to_string(status) + ")");
    Step s;
    s.open = true;
    return s;
  }

 private:
  std::string user_, password_, target_;
};

}  // namespace

std::unique_ptr<ProxyTunnel> ProxyTunnel::make(const ProxySetting& proxy, const std::string& host, uint16_t port) {
  switch (proxy.kind) {
    case ProxyKind::Socks5: return std::make_unique<Socks5Tunnel>(proxy, host, port);
    case ProxyKind::Http: return std::make_unique<HttpTunnel>(proxy, host, port);
    default: return nullptr;
  }
}

}  // namespace zof::mtproto
