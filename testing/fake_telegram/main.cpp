// fake_telegram: the fake Telegram server as a process, for end-to-end tests
// and the demo. See README.md in this folder for the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "fake_telegram.h"
#include "internal.h"
#include "transport.h"

namespace fs = std::filesystem;
using namespace zof;

namespace {

const char* kUsage =
    "usage: fake_telegram --fixture FILE [--host 127.0.0.1] [--port DC=PORT]...\n"
    "                     [--ready-file PATH] [--public-key-out PATH] [--key PATH]\n"
    "                     [--record PATH] [--latency METHOD=MS]... [--fail METHOD=CODE:MESSAGE[:TIMES]]...\n"
    "                     [--drop-after N] [--bad-salt-first] [--gzip-above BYTES]\n"
    "                     [--rotate-salt-every MS] [--updates-every MS] [--forget-sessions-every MS]\n"
    "                     [--mtproxy SECRET[@PORT]]... [--refused-close-after MS] [--connections PATH]\n"
    "                     [--dc-option DC=HOST:PORT[,static][,tcpo_only]]... [--host6 ADDR]\n"
    "                     [--forget-init METHOD[:TIMES]]... [--revoke METHOD[:TIMES]]... [--flood-connects N]\n";

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "fake_telegram: %s\n%s", what.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void die(int status, const std::string& what) {
  std::fprintf(stderr, "fake_telegram: %s\n", what.c_str());
  std::exit(status);
}

// Reads a whole decimal number within [lo, hi] or exits with the usage text.
long long parse_number(const std::string& s, const std::string& flag, long long lo, long long hi) {
  // strtoll would skip leading blanks and take a '+', so other characters are turned away first.
  if (s.empty() || s.find_first_not_of("-0123456789") != std::string::npos) usage_error(flag + ": not a number: " + s);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // A lone "-" or "5-3" passes the character test but leaves *end on the '-'. Overflow shows only
  // in errno, which is why it is cleared before the call.
  if (errno || *end || v < lo || v > hi) usage_error(flag + ": out of range: " + s);
  return v;
}

struct Options {
  std::string fixture, host = "127.0.0.1", ready_file, public_key_out, key, record;
  std::map<int32_t, uint16_t> ports;
  std::vector<std::pair<std::string, int>> latency;
  std::vector<fake::FxFail> fails;
  std::optional<int> drop_after;
  bool bad_salt_first = false;
  std::optional<size_t> gzip_above;
  int rotate_salt_every = 0, updates_every = 0, forget_sessions_every = 0;
  std::vector<std::pair<std::string, uint16_t>> mtproxies;  // secret, port (0: any)
  std::optional<int> refused_close_after;
  std::string connections, host6;
  std::vector<fake::FakeTelegram::DcOption> dc_options;
  std::vector<std::pair<std::string, int>> forget_init, revoke;  // method, times
  int flood_connects = 0;
};

// DC=HOST:PORT[,static][,tcpo_only], HOST an IPv4 address or [IPv6].
fake::FakeTelegram::DcOption parse_dc_option(const std::string& flag, const std::string& v) {
  fake::FakeTelegram::DcOption o;
  auto eq = v.find('=');
  if (eq == std::string::npos) usage_error(flag + ": expected DC=HOST:PORT[,static][,tcpo_only], got " + v);
  o.dc = int32_t(parse_number(v.substr(0, eq), flag, 1, 1000));
  std::string rest = v.substr(eq + 1), addr = rest.substr(0, rest.find(','));
  for (size_t at = rest.find(','); at != std::string::npos;) {
    size_t next = rest.find(',', at + 1);
    std::string f = rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (f == "static") o.is_static = true;
    else if (f == "tcpo_only") o.tcpo_only = true;
    else usage_error(flag + ": unknown flag " + f);
    at = next;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) usage_error(flag + ": expected HOST:PORT, got " + addr);
  o.ip = addr.substr(0, colon);
  if (o.ip.front() == '[') {
    if (o.ip.back() != ']') usage_error(flag + ": bad IPv6 address " + o.ip);
    o.ip = o.ip.substr(1, o.ip.size() - 2);
  }
  o.port = int32_t(parse_number(addr.substr(colon + 1), flag, 1, 65535));
  return o;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    // METHOD[:TIMES], TIMES 1 when left out.
    auto method_times = [&](const std::string& v) {
      auto colon = v.rfind(':');
      std::string method = v.substr(0, colon);
      if (method.empty()) usage_error(a + ": expected METHOD[:TIMES], got " + v);
      int times = colon == std::string::npos ? 1 : int(parse_number(v.substr(colon + 1), a, 1, INT32_MAX));
      return std::make_pair(method, times);
    };
    auto split_eq = [&](const std::string& v) {
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) usage_error(a + ": expected NAME=VALUE, got " + v);
      return std::make_pair(v.substr(0, eq), v.substr(eq + 1));
    };
    if (a == "--fixture") o.fixture = value();
    else if (a == "--host") o.host = value();
    else if (a == "--ready-file") o.ready_file = value();
    else if (a == "--public-key-out") o.public_key_out = value();
    else if (a == "--key") o.key = value();
    else if (a == "--record") o.record = value();
    else if (a == "--port") {
      auto [dc, port] = split_eq(value());
      o.ports[int32_t(parse_number(dc, a, 1, 1000))] = uint16_t(parse_number(port, a, 0, 65535));
    } else if (a == "--latency") {
      auto [method, ms] = split_eq(value());
      o.latency.emplace_back(method, int(parse_number(ms, a, 0, 600000)));
    } else if (a == "--fail") {
      auto [method, rest] = split_eq(value());
      fake::FxFail f;
      f.method = method;
      auto c1 = rest.find(':');
      if (c1 == std::string::npos) usage_error(a + ": expected METHOD=CODE:MESSAGE[:TIMES]");
      f.code = int32_t(parse_number(rest.substr(0, c1), a, -1000, 1000));
      std::string msg = rest.substr(c1 + 1);
      auto c2 = msg.rfind(':');
      if (c2 != std::string::npos) {
        f.times = int(parse_number(msg.substr(c2 + 1), a, 1, INT32_MAX));
        msg = msg.substr(0, c2);
      }
      if (msg.empty() || f.code == 0) usage_error(a + ": expected METHOD=CODE:MESSAGE[:TIMES] with a non-zero code");
      f.message = msg;
      o.fails.push_back(f);
    } else if (a == "--drop-after") o.drop_after = int(parse_number(value(), a, 0, INT32_MAX));
    else if (a == "--bad-salt-first") o.bad_salt_first = true;
    else if (a == "--gzip-above") o.gzip_above = size_t(parse_number(value(), a, 0, INT32_MAX));
    else if (a == "--rotate-salt-every") o.rotate_salt_every = int(parse_number(value(), a, 0, INT32_MAX));
    else if (a == "--updates-every") o.updates_every = int(parse_number(value(), a, 0, INT32_MAX));
    else if (a == "--forget-sessions-every") o.forget_sessions_every = int(parse_number(value(), a, 0, INT32_MAX));
    else if (a == "--mtproxy") {
      std::string v = value();
      auto at = v.find('@');
      uint16_t port = 0;
      if (at != std::string::npos) port = uint16_t(parse_number(v.substr(at + 1), a, 0, 65535));
      o.mtproxies.emplace_back(v.substr(0, at), port);
    } else if (a == "--refused-close-after") o.refused_close_after = int(parse_number(value(), a, 0, 600000));
    else if (a == "--connections") o.connections = value();
    else if (a == "--host6") o.host6 = value();
    else if (a == "--dc-option") o.dc_options.push_back(parse_dc_option(a, value()));
    else if (a == "--forget-init") o.forget_init.push_back(method_times(value()));
    else if (a == "--revoke") o.revoke.push_back(method_times(value()));
    else if (a == "--flood-connects") o.flood_connects = int(parse_number(value(), a, 0, INT32_MAX));
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else usage_error("unknown argument " + a);
  }
  if (o.fixture.empty()) usage_error("--fixture is required");
  return o;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `text` to `path` with the given mode, replacing it atomically.
void write_atomic(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary file lies in the same directory, since rename cannot cross file systems, and the
  // process id keeps two running servers from sharing it.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) die(1, "create " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  // write may take only part of the text or be interrupted by a signal, so it goes on from `off`
  // until everything is written.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(1, "write " + tmp + ": " + std::strerror(errno));
    off += size_t(n);
  }
  // The data is flushed before the rename, so that the final name does not come to point at
  // contents not yet on disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) die(1, "write " + tmp + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) die(1, "rename " + tmp + ": " + std::strerror(errno));
}

// Without a path the key lives in memory and differs on each run. With one, a missing file is
// created, readable by its owner only, and reused next time; an existing file that does not parse
// ends the program and is not overwritten.
crypto::RsaPrivateKey load_or_make_key(const std::string& path) {
  if (!path.empty() && fs::exists(path)) {
    auto k = crypto::RsaPrivateKey::from_pem(read_file(path));
    if (!k) die(2, "key " + path + ": " + k.error().text());
    return std::move(*k);
  }
  auto k = crypto::RsaPrivateKey::generate(2048);
  if (!k) die(1, "generate RSA key: " + k.error().text());
  if (!path.empty()) write_atomic(path, k->to_pem(), 0600);
  return std::move(*k);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_args(argc, argv);
  auto fx = fake::load_fixture(opt.fixture);
  if (!fx) die(2, fx.error().text());
  for (auto& w : (*fx)->warnings) std::fprintf(stderr, "fake_telegram: warning: %s: %s\n", opt.fixture.c_str(), w.c_str());

  crypto::RsaPrivateKey key = load_or_make_key(opt.key);

  boost::asio::io_context io;
  fake::FakeTelegram server(io.get_executor(), *fx, key);
  for (auto& [method, ms] : opt.latency) server.set_latency(method, std::chrono::milliseconds(ms));
  for (auto& f : opt.fails) server.fail_next(f.method, f.code, f.message, f.times);
  if (opt.drop_after) server.drop_after(*opt.drop_after);
  if (opt.bad_salt_first) server.bad_salt_first(true);
  if (opt.gzip_above) server.gzip_above(*opt.gzip_above);
  if (opt.rotate_salt_every) server.rotate_salts_every(opt.rotate_salt_every);
  if (opt.updates_every) server.push_every(opt.updates_every);
  if (opt.forget_sessions_every) server.forget_sessions_every(opt.forget_sessions_every);
  for (auto& [method, times] : opt.forget_init) server.forget_init_next(method, times);
  for (auto& [method, times] : opt.revoke) server.revoke_next(method, times);
  if (opt.flood_connects) server.flood_connects(opt.flood_connects);
  // Auth keys and logins outlive a restart, as Telegram's do: they are kept
  // in a state file beside the server's key.
  if (!opt.key.empty())
    if (Error e = server.keep_state_in(opt.key + ".state.json"); e.is_error()) die(2, "state file: " + e.text());
  if (!opt.record.empty())
    if (Error e = server.record_to(opt.record); e.is_error()) die(1, e.text());
  if (!opt.connections.empty())
    if (Error e = server.record_connections_to(opt.connections); e.is_error()) die(1, e.text());
  if (opt.refused_close_after) server.set_refused_close_after(std::chrono::milliseconds(*opt.refused_close_after));
  for (auto& o : opt.dc_options) server.add_dc_option(o);
  if (!opt.host6.empty()) server.listen_ipv6_on(opt.host6);

  for (auto& [dc, port] : opt.ports)
    if (std::find((*fx)->dcs.begin(), (*fx)->dcs.end(), dc) == (*fx)->dcs.end())
      usage_error("--port names DC " + std::to_string(dc) + ", which the fixture does not serve");
  if (Error e = server.start(opt.host, opt.ports); e.is_error()) die(1, e.text());
  nlohmann::json fronts = nlohmann::json::array();
  for (auto& [secret, port] : opt.mtproxies) {
    auto p = server.add_mtproxy(secret, port);
    if (!p) {
      if (fake::parse_proxy_secret(secret)) die(1, p.error().text());
      usage_error("--mtproxy: " + p.error().text());
    }
    fronts.push_back({{"port", *p}, {"kind", fake::kind_name(fake::parse_proxy_secret(secret)->kind)}});
  }

  std::string pub = opt.public_key_out;
  if (pub.empty()) {
    fs::path dir = opt.ready_file.empty() ? fs::current_path() : fs::absolute(opt.ready_file).parent_path();
    pub = (dir / "fake_telegram.pub.pem").string();
  }
  pub = fs::absolute(pub).string();
  write_atomic(pub, key.public_pem(), 0644);

  std::fprintf(stderr, "fake_telegram: serving %s (key %s, fingerprint %016llx)\n", server.addr_setting().c_str(),
               pub.c_str(), static_cast<unsigned long long>(key.public_key().fingerprint()));
  for (auto& f : fronts)
    std::fprintf(stderr, "fake_telegram: MTProxy front (%s secret) on %s:%d\n", f["kind"].get<std::string>().c_str(),
                 opt.host.c_str(), f["port"].get<int>());
  if (!opt.ready_file.empty()) {
    nlohmann::json ready{{"addr", server.addr_setting()}, {"public_key", pub}, {"pid", int(getpid())}};
    if (!fronts.empty()) ready["mtproxy"] = fronts;
    write_atomic(opt.ready_file, ready.dump() + "\n", 0644);
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    server.stop();
    io.stop();
  });
  // Faults on demand from a script: SIGUSR1 forgets every session, SIGUSR2
  // rotates every salt.
  boost::asio::signal_set controls(io, SIGUSR1, SIGUSR2);
  std::function<void(boost::system::error_code, int)> on_control = [&](boost::system::error_code ec, int sig) {
    if (ec) return;
    if (sig == SIGUSR1) server.forget_sessions();
    else server.rotate_salts();
    controls.async_wait(on_control);
  };
  controls.async_wait(on_control);
  io.run();
  if (!opt.ready_file.empty()) ::unlink(opt.ready_file.c_str());
  return 0;
}
