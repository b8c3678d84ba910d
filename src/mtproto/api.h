// The Telegram API as the layers above the MTProto client see it: calls of
// API functions bound to a context, from any number of coroutines at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tl/tl.h"

namespace zof::mtproto {

// A function call in its TL bytes (the boxed function object). `function`
// (from the schema table, which outlives every call) names it; its result
// type is the type the answer is read as.
struct EncodedCall {
  const tl::Combinator* function = nullptr;
  std::vector<uint8_t> bytes;
};

class Api {
 public:
  virtual ~Api() = default;
  // Sends `call` and gives the answer as its TL bytes (gzip_packed already
  // unpacked): a large answer stays where it arrived, in the connection's
  // read buffer, which it keeps until it goes. When `ctx` ends first the call
  // ends at once with the context's error and a late reply is dropped.
  // Telegram's errors read "rpc error code %d: %s" and carry the RpcError
  // (Error::rpc()).
  virtual boost::asio::awaitable<Result<SharedBytes>> call(Context::Ptr ctx, EncodedCall call) = 0;
};

// A call written by its typed encoder (tl/requests.h).
template <class Request>
concept TypedRequest = requires(const Request& r, tl::Writer& w) {
  { Request::kId } -> std::convertible_to<uint32_t>;
  { r.encode(w) } -> std::same_as<Error>;
};

// `request` (a TL function object, or a call of tl/requests.h) in its bytes,
// with room for the wrapper the client puts in front; errors read
// "encode <function>: ...".
Result<EncodedCall> encode_request(const tl::Object& request);
template <TypedRequest Request>
Result<EncodedCall> encode_request(const Request& request) {
  const tl::Combinator* fn = tl::Schema::get().by_id(Request::kId);
  if (!fn) return Error::msg("the schema lacks " + std::string(Request::kName));
  tl::Writer w;
  w.buffer().reserve(request.size_hint() + 8);
  if (Error e = request.encode(w); e.is_error()) return e.wrap("encode " + std::string(Request::kName));
  return EncodedCall{fn, w.take()};
}

// Encodes `request`, calls it and decodes the answer as the request's result
// type (an object, or a Vector for functions that return one; generic
// wrappers answer with their query's type). `opts` lets a caller skip parts
// of a big answer. A failed decode reads "decode <type>: ...".
boost::asio::awaitable<Result<tl::Value>> invoke(Api& api, Context::Ptr ctx, tl::ObjPtr request,
                                                 const tl::DecodeOptions* opts = nullptr);
// The same for a call already in its bytes (an encoding error ends it at
// once), decoded as its function's result type.
boost::asio::awaitable<Result<tl::Value>> invoke(Api& api, Context::Ptr ctx, Result<EncodedCall> call,
                                                 const tl::DecodeOptions* opts = nullptr);
template <TypedRequest Request>
boost::asio::awaitable<Result<tl::Value>> invoke(Api& api, Context::Ptr ctx, const Request& request,
                                                 const tl::DecodeOptions* opts = nullptr) {
  // Encoded before the coroutine starts: nothing refers to `request` later.
  return invoke(api, std::move(ctx), encode_request(request), opts);
}

}  // namespace zof::mtproto
