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

// A function call already in its TL bytes (the boxed function object, as
// tl::encode gives it), for callers that write their few hot requests
// straight to bytes instead of building objects. `function` (from the schema
// table, which outlives every call) gives its name and result type.
struct EncodedCall {
  const tl::Combinator* function = nullptr;
  std::vector<uint8_t> bytes;
};

class Api {
 public:
  virtual ~Api() = default;
  // Sends `request` (a TL function object) and gives the decoded result (an
  // object, or a Vector for functions that return one). When `ctx` ends
  // first the call ends at once with the context's error and a late reply is
  // dropped. Telegram's errors read "rpc error code %d: %s" and carry the
  // RpcError (Error::rpc()). `opts` lets a caller skip parts of a big answer.
  virtual boost::asio::awaitable<Result<tl::Value>> invoke(Context::Ptr ctx, tl::ObjPtr request,
                                                           const tl::DecodeOptions* opts = nullptr) = 0;

  // The same, giving the answer as its TL bytes (gzip_packed already
  // unpacked) for callers that read them in place: a large answer is where
  // it arrived, in the connection's read buffer, which it keeps until it goes.
  virtual boost::asio::awaitable<Result<SharedBytes>> invoke_raw(Context::Ptr ctx, tl::ObjPtr request) = 0;

  // invoke and invoke_raw of a call given as bytes. By default the bytes are
  // decoded back into a request object and go through invoke / invoke_raw;
  // the client sends them as they are.
  virtual boost::asio::awaitable<Result<tl::Value>> call(Context::Ptr ctx, EncodedCall call,
                                                         const tl::DecodeOptions* opts = nullptr);
  virtual boost::asio::awaitable<Result<SharedBytes>> call_raw(Context::Ptr ctx, EncodedCall call);
};

}  // namespace zof::mtproto
