// Unwrapping a query. initConnection is read by hand because its `query`
// field is any function: the decoder cannot tell where it ends, so the
// wrapper's own fields are read and the rest is the call.
#include "query.h"

#include <cstdio>

#include "record.h"
#include "tl/ids.h"
#include "tl/reader.h"

namespace zof::fake {

namespace {

// The fields of an initConnection whose constructor id is at `pos`; `pos`
// moves to its query. Null when it is malformed.
std::shared_ptr<tl::Object> parse_init_connection(std::span<const uint8_t> body, size_t& pos) {
  size_t start = pos + 4;
  if (start + 8 > body.size()) return nullptr;
  tl::Reader r(body.subspan(start));
  uint32_t flags = uint32_t(r.i32());
  auto o = tl::Object::make("initConnection");
  o->set("api_id", r.i32());
  for (const char* f : {"device_model", "system_version", "app_version", "system_lang_code", "lang_pack", "lang_code"}) {
    std::string_view s = r.string();
    if (!r.ok()) return nullptr;
    o->set(f, std::string(s));
  }
  if (flags & 1) {
    if (uint32_t(r.i32()) != tl::id::inputClientProxy) return nullptr;
    std::string addr(r.string());
    int32_t port = r.i32();
    if (!r.ok()) return nullptr;
    auto proxy = tl::Object::make("inputClientProxy");
    proxy->set("address", std::move(addr));
    proxy->set("port", port);
    o->set("proxy", tl::ObjPtr(proxy));
  }
  size_t p = start + r.offset();
  if (flags & 2) {
    size_t used = 0;
    auto v = tl::decode(body.subspan(p), "JSONValue", nullptr, &used);
    if (!v) return nullptr;
    o->set("params", std::move(*v));
    p += used;
  }
  pos = p;
  return o;
}

Query refused(const char* message) {
  Query q;
  q.recorded = false;
  q.refusal = Answer::error(400, message);
  return q;
}

}  // namespace

Query unwrap_query(std::span<const uint8_t> body) {
  size_t pos = 0;
  int32_t layer = 0;
  bool without_updates = false;
  std::shared_ptr<tl::Object> init;
  for (;;) {
    if (pos + 4 > body.size()) return refused("INPUT_REQUEST_INVALID");
    uint32_t id = get_u32(body.data() + pos);
    if (id == tl::id::invokeWithoutUpdates) {
      without_updates = true;
      pos += 4;
    } else if (id == tl::id::invokeWithLayer) {
      if (pos + 8 > body.size()) return refused("INPUT_REQUEST_INVALID");
      layer = int32_t(get_u32(body.data() + pos + 4));
      pos += 8;
    } else if (id == tl::id::invokeAfterMsg) {
      pos += 12;
    } else if (id == tl::id::initConnection) {
      init = parse_init_connection(body, pos);
      if (!init) return refused("INPUT_REQUEST_INVALID");
    } else {
      break;
    }
  }
  auto inner = body.subspan(pos);
  auto obj = tl::decode_object(inner);
  uint32_t id = get_u32(inner.data());
  const tl::Combinator* comb = tl::Schema::get().by_id(id);
  Query q;
  q.call.layer = layer;
  q.call.without_updates = without_updates;
  q.call.init_connection = init;
  if (init) {
    q.init = object_json(*init, false);
    q.init["layer"] = layer;
  }
  if (!obj || !comb || !comb->is_function) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%08x", id);
    q.call.method = comb ? comb->name : name;
    q.params = nlohmann::json::object();
    q.refusal = Answer::error(400, !comb || !comb->is_function ? "INPUT_METHOD_INVALID" : "INPUT_REQUEST_INVALID");
    return q;
  }
  q.call.method = comb->name;
  q.call.request = *obj;
  q.params = object_json(**obj, false);
  return q;
}

}  // namespace zof::fake
