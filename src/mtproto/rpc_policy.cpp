#include "mtproto/rpc_policy.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include "mtproto/settings.h"
#include "mtproto/api.h"
#include "tl/ids.h"
#include "tl/requests.h"
#include "tl/views.h"

namespace zof::mtproto {

bool is_permanent_init_error(const Error& e) {
  const RpcError* r = e.rpc();
  if (!r) return false;
  return r->code == 401 || r->type == "AUTH_KEY_UNREGISTERED" || r->type == "SESSION_EXPIRED" ||
         r->type == "AUTH_KEY_DUPLICATED";
}

bool is_dc_migration(const RpcError& r) {
  constexpr std::string_view suffix = "_MIGRATE";
  if (!r.arg || *r.arg <= 0) return false;
  if (r.type.size() < suffix.size() || r.type.compare(r.type.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return r.type != "FILE_MIGRATE" && r.type != "STATS_MIGRATE";
}

std::optional<int32_t> migration_target(const Error& answer, int migrations) {
  const RpcError* rpc = answer.rpc();
  if (!rpc || !is_dc_migration(*rpc) || migrations >= kMaxMigrations) return std::nullopt;
  return static_cast<int32_t>(*rpc->arg);
}

std::string result_type_of(const tl::Object& request) {
  const tl::Object* cur = &request;
  for (int depth = 0; depth < 16; ++depth) {
    const auto& c = cur->combinator();
    const tl::Object* inner = nullptr;
    bool generic = false;
    for (const auto& f : c.fields) {
      // A field of type "!X" where X is the combinator's result type.
      const std::string_view type = f.type_text;
      if (type.size() == c.result_type.size() + 1 && type.front() == '!' && type.substr(1) == c.result_type) {
        generic = true;
        inner = cur->obj(f.name);
        break;
      }
    }
    if (!generic || !inner) return c.result_type;
    cur = inner;
  }
  return cur->combinator().result_type;
}

std::vector<uint8_t> encode_call(std::vector<uint8_t> function_bytes) {
  const uint32_t id = tl::id::invokeWithoutUpdates;
  const uint8_t head[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
  function_bytes.insert(function_bytes.begin(), head, head + 4);
  return function_bytes;
}

Result<std::vector<uint8_t>> init_prefix(const ClientConfig& cfg) {
  // Each wrapper ends with its query, any function: written around an empty
  // query, the chain is the prefix the connection's first call follows.
  auto bytes_of = [](const auto& call) -> Result<std::vector<uint8_t>> {
    tl::Writer w;
    w.buffer().reserve(call.size_hint());
    if (Error e = call.encode(w); e.is_error()) return e.wrap("encode initConnection");
    return w.take();
  };
  auto init = bytes_of(tl::req::initConnection{.api_id = cfg.api_id,
                                               .device_model = cfg.device_model,
                                               .system_version = cfg.system_version,
                                               .app_version = cfg.app_version,
                                               .system_lang_code = cfg.system_lang_code,
                                               .lang_pack = cfg.lang_pack,
                                               .lang_code = cfg.lang_code});
  if (!init) return init.error();
  auto layer = bytes_of(tl::req::invokeWithLayer{.layer = tl::kLayer, .query = *init});
  if (!layer) return layer.error();
  return bytes_of(tl::req::invokeWithoutUpdates{.query = *layer});
}

Result<std::vector<uint8_t>> init_request(const ClientConfig& cfg) {
  auto prefix = init_prefix(cfg);
  if (!prefix) return prefix.error();
  auto get_config = encode_request(tl::req::help_getConfig{});
  if (!get_config) return get_config.error();
  const auto call = encode_call(std::move(get_config->bytes));
  prefix->insert(prefix->end(), call.begin(), call.end());
  return std::move(*prefix);
}

bool needs_init_again(const Error& e) {
  const RpcError* r = e.rpc();
  return r && (r->type == "CONNECTION_NOT_INITED" || r->type == "CONNECTION_LAYER_INVALID");
}

bool is_session_ended(const Error& e) {
  const RpcError* r = e.rpc();
  if (!r || r->code != 401) return false;
  return r->type == "AUTH_KEY_UNREGISTERED" || r->type == "SESSION_REVOKED" || r->type == "SESSION_EXPIRED" ||
         r->type == "USER_DEACTIVATED" || r->type == "USER_DEACTIVATED_BAN";
}

Error session_ended_error(const Error& answer) {
  return Error::msg("Telegram has ended this session (" + answer.text() +
                    "): log in again by starting zof on a terminal and answering its prompts"
                    " (sudo zof-login on a packaged install)");
}

Result<tl::ObjPtr> decode_config(BytesView answer) {
  auto v = tl::decode(answer, "Config");
  if (!v) return v.error();
  const tl::ObjPtr* obj = std::get_if<tl::ObjPtr>(&v->v);
  if (!obj || !*obj) return Error::msg("not a config");
  return *obj;
}

std::vector<DcAddress> dc_addresses(const tl::Object* config, int32_t dc, const std::map<int32_t, std::string>& fallback,
                                    const std::map<int32_t, std::vector<std::string>>& more, bool tcpo_ok) {
  std::vector<DcAddress> out;
  if (auto c = tl::view::config::of(config)) {
    for (const auto& v : c->dc_options()) {
      auto o = tl::view::dcOption::of(v);
      if (!o || o->id() != dc || o->media_only() || o->cdn() || o->has_secret()) continue;
      if (o->tcpo_only() && !tcpo_ok) continue;
      if (o->port() <= 0 || o->port() > 65535) continue;
      out.push_back(DcAddress{o->ip_address(), static_cast<uint16_t>(o->port()), o->ipv6(), o->static_(), o->tcpo_only()});
    }
  }
  if (out.empty()) {
    std::vector<std::string> listed;
    if (auto it = fallback.find(dc); it != fallback.end()) listed.push_back(it->second);
    if (auto it = more.find(dc); it != more.end()) listed.insert(listed.end(), it->second.begin(), it->second.end());
    for (const auto& a : listed) {
      auto hp = split_host_port(a);
      if (!hp) continue;
      out.push_back(DcAddress{hp->first, hp->second, hp->first.find(':') != std::string::npos, false, false});
    }
  }
  std::stable_partition(out.begin(), out.end(), [](const DcAddress& a) { return !a.is_static; });
  return out;
}

std::optional<DcAddress> AddressRotation::pick(const std::vector<DcAddress>& all, bool prefer_ipv6, bool ipv6_route) {
  std::vector<DcAddress> v4, v6, order;
  for (const auto& a : all) (a.ipv6 ? v6 : v4).push_back(a);
  const bool with_v6 = prefer_ipv6 || v4.empty() || (ipv4_exhausted_ && ipv6_route);
  if (prefer_ipv6) {
    order = v6;
    order.insert(order.end(), v4.begin(), v4.end());
  } else {
    order = v4;
    if (with_v6) order.insert(order.end(), v6.begin(), v6.end());
  }
  if (order.empty()) return std::nullopt;
  if (order != order_) {
    // The list changed (a config came, IPv6 joined): go on from the same
    // address when it is still there.
    size_t at = 0;
    if (index_ < order_.size()) {
      auto it = std::find(order.begin(), order.end(), order_[index_]);
      if (it != order.end()) at = size_t(it - order.begin());
      else failures_ = 0;
    } else if (ipv4_exhausted_ && !prefer_ipv6 && order.size() > v4.size()) {
      at = v4.size();  // every IPv4 address failed: on to the first IPv6 one
    }
    order_ = std::move(order);
    index_ = at;
  }
  if (index_ >= order_.size()) index_ = 0;
  ipv4_first_ = !prefer_ipv6;
  ipv4_count_ = v4.size();
  return order_[index_];
}

void AddressRotation::failed() {
  if (order_.empty() || ++failures_ < kFailuresPerAddress) return;
  failures_ = 0;
  ++index_;  // pick() goes round to the first when this was the last
  if (ipv4_first_ && index_ >= ipv4_count_) ipv4_exhausted_ = true;
}

int32_t config_this_dc(const tl::Object& config) {
  auto c = tl::view::config::of(&config);
  return c ? c->this_dc() : 0;
}

}  // namespace zof::mtproto
