// FakeTelegram: the public face of the server, for in-process tests and
// main.cpp. Calls from other threads reach the executor by posting, or go to
// the parts that have their own lock (faults, call log).
#include "fake_telegram.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/async.h"
#include "server.h"

namespace zof::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeTelegram::Impl : Server {
  using Server::Server;
};

FakeTelegram::FakeTelegram(asio::any_io_executor ex, std::shared_ptr<Fixture> fixture, crypto::RsaPrivateKey key)
    : impl_(std::make_shared<Impl>(ex, std::move(fixture), std::move(key))) {}

FakeTelegram::~FakeTelegram() { stop(); }

const crypto::RsaPrivateKey& FakeTelegram::test_key() {
  static const crypto::RsaPrivateKey key = [] {
    auto k = crypto::RsaPrivateKey::generate(2048);
    if (!k) {
      std::fprintf(stderr, "fake_telegram: cannot generate an RSA key: %s\n", k.error().text().c_str());
      std::abort();
    }
    return std::move(*k);
  }();
  return key;
}

Error FakeTelegram::start(const std::string& host, std::map<int32_t, uint16_t> ports) {
  auto& s = *impl_;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error::msg("fake telegram: bad listen address " + host + ": " + ec.message());
  s.host = host;
  std::vector<DcAddress> addrs;
  for (int32_t dc : s.fx->dcs) {
    auto acc = std::make_shared<tcp::acceptor>(s.ex);
    tcp::endpoint ep(addr, ports.count(dc) ? ports[dc] : 0);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      s.close_all();
      return Error::msg("fake telegram: listen on " + host + ":" + std::to_string(ep.port()) + " for DC " +
                        std::to_string(dc) + ": " + ec.message());
    }
    s.ports[dc] = acc->local_endpoint().port();
    s.acceptors[dc] = acc;
    addrs.push_back(DcAddress{dc, host, s.ports[dc]});
  }
  if (!s.host6.empty()) {
    auto addr6 = asio::ip::make_address(s.host6, ec);
    if (ec || !addr6.is_v6()) {
      s.close_all();
      return Error::msg("fake telegram: not an IPv6 address: " + s.host6);
    }
    for (auto& a : addrs) {
      auto acc = std::make_shared<tcp::acceptor>(s.ex);
      tcp::endpoint ep(addr6, 0);
      acc->open(ep.protocol(), ec);
      if (!ec) acc->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        s.close_all();
        return Error::msg("fake telegram: listen on [" + s.host6 + "] for DC " + std::to_string(a.id) + ": " +
                          ec.message());
      }
      s.acceptors6[a.id] = acc;
      a.host6 = s.host6;
      a.port6 = acc->local_endpoint().port();
    }
  }
  for (auto& x : s.extra_options) addrs.push_back(x);
  s.api.set_addresses(std::move(addrs));
  for (auto& [dc, acc] : s.acceptors) s.serve(acc, dc);
  for (auto& [dc, acc] : s.acceptors6) s.serve(acc, dc);
  int periods[3] = {s.rotate_ms, s.push_ms, s.forget_ms};
  for (int what = 0; what < 3; ++what)
    if (periods[what] > 0) asio::co_spawn(s.ex, s.every(periods[what], what), log_escape("fake_telegram: periodic fault"));
  return {};
}

void FakeTelegram::stop() {
  if (impl_->stopped.exchange(true)) return;
  auto run_here = [&] {
    auto* io = impl_->ex.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  };
  if (run_here()) impl_->close_all();
  else asio::post(impl_->ex, [s = impl_] { s->close_all(); });
}

uint16_t FakeTelegram::port(int32_t dc) const {
  auto it = impl_->ports.find(dc);
  return it == impl_->ports.end() ? 0 : it->second;
}

std::string FakeTelegram::addr_setting() const {
  std::string out;
  for (auto& [dc, port] : impl_->ports) {
    if (!out.empty()) out += ",";
    std::string host = impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
    out += std::to_string(dc) + "=" + host + ":" + std::to_string(port);
  }
  return out;
}

std::vector<Call> FakeTelegram::calls() const { return impl_->calls.calls(); }
size_t FakeTelegram::count(std::string_view method) const { return impl_->calls.count(method); }
void FakeTelegram::clear_calls() { impl_->calls.clear(); }

void FakeTelegram::set_latency(const std::string& method, std::chrono::milliseconds latency) {
  impl_->faults.set_latency(method, int(latency.count()));
}

void FakeTelegram::fail_next(const std::string& method, int32_t code, const std::string& message, int times) {
  impl_->faults.fail_next(FxFail{method, code, message, times});
}

void FakeTelegram::drop_after(int messages) { impl_->faults.set_drop_after(messages); }
void FakeTelegram::bad_salt_first(bool on) { impl_->faults.set_bad_salt_first(on); }
void FakeTelegram::gzip_above(size_t bytes) { impl_->faults.set_gzip_above(bytes); }
void FakeTelegram::forget_init_next(const std::string& method, int times) {
  impl_->faults.arm(Faults::Counted::ForgetInit, method, times);
}
void FakeTelegram::revoke_next(const std::string& method, int times) {
  impl_->faults.arm(Faults::Counted::Revoke, method, times);
}
void FakeTelegram::flood_connects(int n) { impl_->faults.flood_connects(n); }

Error FakeTelegram::record_to(const std::string& path) { return impl_->calls.write_to(path); }
Error FakeTelegram::record_connections_to(const std::string& path) { return impl_->conn_log.write_to(path); }
std::vector<Connection> FakeTelegram::connections() const { return impl_->conn_log.all(); }

Result<uint16_t> FakeTelegram::add_mtproxy(const std::string& secret_hex, uint16_t port) {
  auto secret = parse_proxy_secret(secret_hex);
  if (!secret)
    return Error::msg("fake telegram: an MTProxy secret is the hex of 16 bytes, dd + 16 bytes or ee + 16 bytes + a domain");
  auto& s = *impl_;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(s.host, ec);
  if (ec) return Error::msg("fake telegram: start the server before adding an MTProxy front");
  auto acc = std::make_shared<tcp::acceptor>(s.ex);
  tcp::endpoint ep(addr, port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::msg("fake telegram: listen on " + s.host + ":" + std::to_string(port) + " for an MTProxy front: " +
                            ec.message());
  auto front = std::make_shared<Server::Front>();
  front->secret = *secret;
  front->acc = acc;
  front->port = acc->local_endpoint().port();
  // The fronts are read on the executor only once serving starts; adding
  // one before the loop runs (as main.cpp and the tests do) is safe.
  s.fronts.push_back(front);
  s.serve(acc, 0, front);
  return front->port;
}

void FakeTelegram::listen_ipv6_on(const std::string& host6) { impl_->host6 = host6; }

void FakeTelegram::set_refused_close_after(std::chrono::milliseconds ms) { impl_->refused_close_ms = int(ms.count()); }

void FakeTelegram::add_dc_option(DcOption o) {
  DcAddress a;
  a.id = o.dc;
  a.host = o.ip;
  a.port = uint16_t(o.port);
  a.is_static = o.is_static;
  a.tcpo_only = o.tcpo_only;
  a.extra = true;
  impl_->extra_options.push_back(std::move(a));
}

int64_t FakeTelegram::authorized_user(int32_t dc, uint64_t auth_key_id) const {
  return impl_->api.authorized_user(dc, auth_key_id);
}

void FakeTelegram::rotate_salts() {
  asio::post(impl_->ex, [s = impl_] { s->rotate_salts(); });
}

void FakeTelegram::forget_sessions() {
  asio::post(impl_->ex, [s = impl_] { s->forget_sessions(); });
}

void FakeTelegram::push(Push what) {
  asio::post(impl_->ex, [s = impl_, what] { s->push_all(int(what)); });
}

FakeTelegram::PushStats FakeTelegram::push_stats() const {
  PushStats st;
  st.sent = impl_->faults.unasked_sent();
  st.acked = impl_->faults.unasked_acked();
  return st;
}

void FakeTelegram::rotate_salts_every(int ms) { impl_->rotate_ms = std::max(ms, 0); }
void FakeTelegram::push_every(int ms) { impl_->push_ms = std::max(ms, 0); }
void FakeTelegram::forget_sessions_every(int ms) { impl_->forget_ms = std::max(ms, 0); }

Error FakeTelegram::keep_state_in(const std::string& path) { return impl_->load_state(path); }

}  // namespace zof::fake
