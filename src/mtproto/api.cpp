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

namespace {

boost::asio::awaitable<Result<tl::Value>> call_and_decode(Api& api, Context::Ptr ctx, EncodedCall call,
                                                          std::string type, const tl::DecodeOptions* opts) {
  auto answer = co_await api.call(std::move(ctx), std::move(call));
  if (!answer) co_return answer.error();
  auto v = tl::decode(*answer, type, opts);
  if (!v) co_return v.error().wrap("decode " + type);
  co_return std::move(*v);
}

}  // namespace

boost::asio::awaitable<Result<tl::Value>> invoke(Api& api, Context::Ptr ctx, tl::ObjPtr request,
                                                 const tl::DecodeOptions* opts) {
  if (!request) co_return Error::msg("invoke: no request");
  auto call = encode_request(*request);
  if (!call) co_return call.error();
  co_return co_await call_and_decode(api, std::move(ctx), std::move(*call), result_type_of(*request), opts);
}

boost::asio::awaitable<Result<tl::Value>> invoke(Api& api, Context::Ptr ctx, Result<EncodedCall> call,
                                                 const tl::DecodeOptions* opts) {
  if (!call) co_return call.error();
  if (!call->function) co_return Error::msg("invoke: no request");
  std::string type = call->function->result_type;
  co_return co_await call_and_decode(api, std::move(ctx), std::move(*call), std::move(type), opts);
}

}  // namespace zof::mtproto
