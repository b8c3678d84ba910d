// The Telegram API as the layers above the MTProto client see it: calls of
// API functions bound to a context, from any number of coroutines at once.
#pragma once

#include <cstdint>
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

// `request` (a TL function object) in its bytes; errors name the function.
Result<EncodedCall> encode_request(const tl::Object& request);

// Encodes `request`, calls it and decodes the answer as the request's result
// type (an object, or a Vector for functions that return one; generic
// wrappers answer with their query's type). `opts` lets a caller skip parts
// of a big answer. A failed decode reads "decode <type>: ...".
boost::asio::awaitable<Result<tl::Value>> invoke(Api& api, Context::Ptr ctx, tl::ObjPtr request,
                                                 const tl::DecodeOptions* opts = nullptr);

}  // namespace zof::mtproto
