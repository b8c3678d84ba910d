#include "mtproto/api.h"

#include <string>
#include <utility>

namespace zof::mtproto {

namespace {

Result<tl::ObjPtr> request_of(const EncodedCall& call) {
  auto obj = tl::decode_object(call.bytes);
  if (!obj) return obj.error().wrap("decode call " + (call.function ? call.function->name : std::string("?")));
  return std::move(*obj);
}

}  // namespace

boost::asio::awaitable<Result<tl::Value>> Api::call(Context::Ptr ctx, EncodedCall call, const tl::DecodeOptions* opts) {
  auto request = request_of(call);
  if (!request) co_return request.error();
  co_return co_await invoke(std::move(ctx), std::move(*request), opts);
}

boost::asio::awaitable<Result<SharedBytes>> Api::call_raw(Context::Ptr ctx, EncodedCall call) {
  auto request = request_of(call);
  if (!request) co_return request.error();
  co_return co_await invoke_raw(std::move(ctx), std::move(*request));
}

}  // namespace zof::mtproto
