#include "mtproto/api.h"

#include <string>
#include <utility>

#include "mtproto/rpc_policy.h"

namespace zof::mtproto {

Result<EncodedCall> encode_request(const tl::Object& request) {
  auto bytes = tl::encode(request);
  if (!bytes) return bytes.error().wrap("encode " + std::string(request.name()));
  return EncodedCall{&request.combinator(), std::move(*bytes)};
}

boost::asio::awaitable<Result<tl::Value>> invoke(Api& api, Context::Ptr ctx, tl::ObjPtr request,
                                                 const tl::DecodeOptions* opts) {
  if (!request) co_return Error::msg("invoke: no request");
  auto call = encode_request(*request);
  if (!call) co_return call.error();
  const std::string type = result_type_of(*request);
  auto answer = co_await api.call(std::move(ctx), std::move(*call));
  if (!answer) co_return answer.error();
  auto v = tl::decode(*answer, type, opts);
  if (!v) co_return v.error().wrap("decode " + type);
  co_return std::move(*v);
}

}  // namespace zof::mtproto
