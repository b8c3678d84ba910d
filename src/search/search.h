// Channel search: resolving channel references, searching one channel for
// link messages, and running many such searches under a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/shared_text.h"
#include "mtproto/api.h"
#include "tl/tl.h"

namespace zof::search {

// One message found. Content and Channel view into the answer the message
// was read from (kept alive by them), so a search answer's texts cost no
// allocation each.
struct Message {
  int32_t ID = 0;
  SharedText Content;
  SharedText Channel;
  int64_t Time = 0;
};

// inputPeerChannel / inputPeerChat / inputPeerUser.
struct Peer {
  enum class Kind { Channel, Chat, User } kind = Kind::Channel;
  int64_t id = 0;
  int64_t access_hash = 0;
};

class PeerCache;

// One per request, shared by its tasks. Its state lives on after the object
// is destroyed for as long as a resolution of it is still running. Its
// resolutions run on one executor, the request's strand, which owns its
// cache and its table of lookups in flight.
class ChannelResolver {
 public:
  // Looks in the process-wide peer cache (when it is on) before Telegram.
  explicit ChannelResolver(mtproto::Api& api);
  // With the given process-wide cache instead (null: none).
  ChannelResolver(mtproto::Api& api, PeerCache* shared);
  ~ChannelResolver();
  boost::asio::awaitable<Result<Peer>> resolvePeer(Context::Ptr ctx, std::string reference);
  // The Telegram API handle the resolver was made with.
  mtproto::Api& api() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

boost::asio::awaitable<Result<std::vector<Message>>> searchMessageInChannel(
    Context::Ptr ctx, ChannelResolver& resolver, std::string reference, SharedText query, int32_t limit);

// The strand one request's work runs on (made with new_strand of
// base/async.h): its channel tasks, its resolver and the reply its tasks
// build are touched only there, so they need no lock.
//
// Runs `body` once per reference, at most `at_once` (1 to 5) at once;
// returns contextEndedFirst.
// Tasks may outlive the call: the body (and what it captures) is kept alive
// until the last task has ended, which is soon after `ctx` ends.
// The tasks run on the request's strand: the caller's executor when it is a
// strand, else a new strand of it. A caller that reads what the tasks
// record must run on a strand itself, since late tasks (those still
// running after `ctx` ended) may record after the call has returned.
using TaskBody = std::function<boost::asio::awaitable<void>(std::string reference)>;
constexpr size_t kMaxChannelsAtOnce = 5;
boost::asio::awaitable<bool> fanOutChannels(Context::Ptr ctx, std::vector<std::string> references, TaskBody body,
                                            size_t at_once = kMaxChannelsAtOnce);

}  // namespace zof::search
