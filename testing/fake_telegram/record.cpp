// The call record: JSON lines flushed one by one, so that a test or script
// reading the file sees every call as soon as it has arrived.
#include "record.h"

#include <cstring>

namespace zof::fake {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Field values that must not end up in a log file: the application's secret
// hash, the login code and the password proof.
bool secret_field(std::string_view name) {
  return name == "api_hash" || name == "phone_code" || name == "A" || name == "M1";
}

nlohmann::json to_json(const tl::Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                           std::is_same_v<T, double>)
          return x;
        else if constexpr (std::is_same_v<T, tl::Int128> || std::is_same_v<T, tl::Int256>)
          return hex_of(std::string_view(reinterpret_cast<const char*>(x.b.data()), x.b.size()));
        else if constexpr (std::is_same_v<T, std::string>)
          return valid_utf8(x) ? nlohmann::json(x) : nlohmann::json(hex_of(x));
        else if constexpr (std::is_same_v<T, tl::Vector>) {
          auto a = nlohmann::json::array();
          for (auto& e : x) a.push_back(to_json(e));
          return a;
        } else {
          return x ? object_json(*x, true) : nlohmann::json(nullptr);
        }
      },
      v.v);
}

}  // namespace

std::string hex_of(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

nlohmann::json object_json(const tl::Object& o, bool with_name) {
  nlohmann::json j = nlohmann::json::object();
  if (with_name) j["_"] = std::string(o.name());
  const auto& fields = o.combinator().fields;
  for (size_t i = 0; i < fields.size() && i < o.fields().size(); ++i) {
    const auto& f = fields[i];
    const tl::Value& v = o.fields()[i];
    if (f.type_text == "#" || v.absent()) continue;
    if (secret_field(f.name)) {
      j[f.name] = "<redacted>";
      continue;
    }
    j[f.name] = to_json(v);
  }
  return j;
}

CallLog::~CallLog() {
  if (file_) std::fclose(file_);
}

Error CallLog::write_to(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return Error::msg("open record file " + path + ": " + std::strerror(errno));
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = f;
  return {};
}

void CallLog::add(Call c, const nlohmann::json& params, const nlohmann::json& init) {
  std::lock_guard lock(mu_);
  if (file_) {
    nlohmann::json line{{"dc", c.dc}, {"method", c.method}, {"params", params}};
    if (!init.is_null()) line["init_connection"] = init;
    std::string s = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(s.data(), 1, s.size(), file_);
    std::fflush(file_);
  }
  calls_.push_back(std::move(c));
}

std::vector<Call> CallLog::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t CallLog::count(std::string_view method) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& c : calls_) n += c.method == method;
  return n;
}

void CallLog::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

ConnLog::~ConnLog() {
  if (file_) std::fclose(file_);
}

Error ConnLog::write_to(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return Error::msg("open connection record " + path + ": " + std::strerror(errno));
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = f;
  return {};
}

nlohmann::json connection_json(const Connection& c) {
  nlohmann::json j{{"via", c.via}, {"port", c.port}, {"peer", c.peer}};
  if (!c.secret_kind.empty()) j["secret"] = c.secret_kind;
  if (c.refused.empty()) {
    j["dc"] = c.dc;
    j["transport"] = c.transport;
  } else {
    j["refused"] = c.refused;
  }
  if (c.header_dc) j["header_dc"] = c.header_dc;
  if (c.tls_hello_size) j["tls_hello_size"] = c.tls_hello_size;
  return j;
}

void ConnLog::add(Connection c) {
  std::lock_guard lock(mu_);
  if (file_) {
    // The reason of a refusal can quote what the client sent (a server
    // name): bytes that are not UTF-8 are replaced, not thrown on.
    std::string s = connection_json(c).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(s.data(), 1, s.size(), file_);
    std::fflush(file_);
  }
  conns_.push_back(std::move(c));
}

std::vector<Connection> ConnLog::all() const {
  std::lock_guard lock(mu_);
  return conns_;
}

}  // namespace zof::fake
