#include "mtproto/rpc_policy.h"

#include <string_view>
#include <variant>

#include "tl/ids.h"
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

Result<std::vector<uint8_t>> encode_call(const tl::ObjPtr& request) {
  auto wrapped = tl::Object::make("invokeWithoutUpdates");
  wrapped->set("query", request);
  auto body = tl::encode(*wrapped);
  if (!body) return body.error().wrap("encode " + std::string(request->name()));
  return std::move(*body);
}

std::vector<uint8_t> encode_call(std::vector<uint8_t> function_bytes) {
  const uint32_t id = tl::id::invokeWithoutUpdates;
  const uint8_t head[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
  function_bytes.insert(function_bytes.begin(), head, head + 4);
  return function_bytes;
}

Result<std::vector<uint8_t>> init_prefix(const ClientConfig& cfg) {
  // initConnection's query is any function: the chain is encoded around a
  // placeholder query of a bare constructor id, which is then cut off.
  auto placeholder = tl::Object::make("help.getConfig");
  auto init = tl::Object::make("initConnection");
  init->set("api_id", cfg.api_id);
  init->set("device_model", cfg.device_model);
  init->set("system_version", cfg.system_version);
  init->set("app_version", cfg.app_version);
  init->set("system_lang_code", cfg.system_lang_code);
  init->set("lang_pack", cfg.lang_pack);
  init->set("lang_code", cfg.lang_code);
  init->set("query", tl::ObjPtr(placeholder));
  auto layer = tl::Object::make("invokeWithLayer");
  layer->set("layer", tl::kLayer);
  layer->set("query", tl::ObjPtr(init));
  auto outer = tl::Object::make("invokeWithoutUpdates");
  outer->set("query", tl::ObjPtr(layer));
  auto body = tl::encode(*outer);
  if (!body) return body.error().wrap("encode initConnection");
  body->resize(body->size() - 4);
  return std::move(*body);
}

Result<std::vector<uint8_t>> init_request(const ClientConfig& cfg) {
  auto prefix = init_prefix(cfg);
  if (!prefix) return prefix.error();
  auto get_config = encode_call(tl::Object::make("help.getConfig"));
  if (!get_config) return get_config.error();
  prefix->insert(prefix->end(), get_config->begin(), get_config->end());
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

Result<tl::ObjPtr> decode_config(BytesView answer) {
  auto v = tl::decode(answer, "Config");
  if (!v) return v.error();
  const tl::ObjPtr* obj = std::get_if<tl::ObjPtr>(&v->v);
  if (!obj || !*obj) return Error::msg("not a config");
  return *obj;
}

std::optional<std::string> dc_address(const tl::Object* config, int32_t dc,
                                      const std::map<int32_t, std::string>& fallback) {
  if (auto c = tl::view::config::of(config)) {
    for (const auto& v : c->dc_options()) {
      auto o = tl::view::dcOption::of(v);
      if (!o || o->id() != dc) continue;
      if (o->ipv6() || o->media_only() || o->cdn() || o->tcpo_only()) continue;
      return o->ip_address() + ":" + std::to_string(o->port());
    }
  }
  auto it = fallback.find(dc);
  if (it != fallback.end()) return it->second;
  return std::nullopt;
}

int32_t config_this_dc(const tl::Object& config) {
  auto c = tl::view::config::of(&config);
  return c ? c->this_dc() : 0;
}

}  // namespace zof::mtproto
