// Searching one channel for messages that carry links.
#include <cstring>
#include <memory>
#include <utility>

#include "base/metrics.h"
#include "search/answer.h"
#include "search/search.h"
#include "tl/picks.h"
#include "tl/readers.h"
#include "tl/requests.h"
#include "tl/tl.h"
#include "tl/views.h"

namespace zof::search {

namespace asio = boost::asio;

namespace {

// What the search keeps of a messages.channelMessages, handed the count
// and the messages by its generated reader: the messages whose text carries
// "http", their text kept as a view into the answer for now.
struct KeepMessages {
  std::vector<Message>& found;
  void operator()(const tl::read::Count& c) const { found.reserve(static_cast<size_t>(c.n)); }
  void operator()(const tl::pick::message& m) const {
    if (m.message_.find("http") != std::string_view::npos) {
      found.push_back(Message{m.id, SharedText(nullptr, m.message_), {}, static_cast<int64_t>(m.date)});
    }
  }
};

// What the resolver keeps of a contacts.resolvedPeer: the peer it names
// (a kind it does not know noted for the error) and the first object of the
// peer's kind with its id in the list its kind belongs to, for the access
// hash (a chat has none).
struct KeepPeer {
  ResolvedPeer& out;
  const tl::Combinator* other_peer = nullptr;
  void operator()(const tl::pick::peerChannel& p) { out.peer = {Peer::Kind::Channel, p.channel_id, 0}; }
  void operator()(const tl::pick::peerChat& p) { out.peer = {Peer::Kind::Chat, p.chat_id, 0}; }
  void operator()(const tl::pick::peerUser& p) { out.peer = {Peer::Kind::User, p.user_id, 0}; }
  void operator()(const tl::read::Unlisted& u) { other_peer = u.c; }
  void operator()(const tl::pick::channel& c) { listed(Peer::Kind::Channel, c.id, c.access_hash); }
  void operator()(const tl::pick::chat& c) { listed(Peer::Kind::Chat, c.id, 0); }
  void operator()(const tl::pick::user& u) { listed(Peer::Kind::User, u.id, u.access_hash); }
  void listed(Peer::Kind kind, int64_t id, int64_t hash) {
    if (out.listed || kind != out.peer.kind || id != out.peer.id) return;
    out.listed = true;
    out.peer.access_hash = hash;
  }
};

// Counts one channel search; a failure caused by the end of the request
// context counts as such, whichever step it ended.
void count_search(metrics::SearchOutcome outcome, const Error& err = Error{}) {
  switch (err.root_tag()) {
    case ErrorTag::DeadlineExceeded: outcome = metrics::SearchOutcome::Deadline; break;
    case ErrorTag::Canceled: outcome = metrics::SearchOutcome::Canceled; break;
    default: break;
  }
  metrics::registry().search(outcome);
}

// Moves the kept texts and the reference into one block the messages share,
// so that the answer's bytes can go.
void own_texts(std::vector<Message>& messages, std::string_view reference) {
  size_t total = reference.size();
  for (const Message& m : messages) total += m.Content.size();
  if (total == 0) return;
  std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(total);
  char* at = block.get();
  auto place = [&](std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    SharedText placed(block, std::string_view(at, text.size()));
    at += text.size();
    return placed;
  };
  const SharedText channel = place(reference);
  for (Message& m : messages) {
    m.Content = place(m.Content.view());
    m.Channel = channel;
  }
}

}  // namespace

Result<mtproto::EncodedCall> resolve_username_call(std::string_view username) {
  return mtproto::encode_request(tl::req::contacts_resolveUsername{.username = username});
}

Result<ResolvedPeer> decode_resolved_peer(std::span<const uint8_t> answer) {
  tl::Reader r(answer);
  ResolvedPeer out;
  KeepPeer keep{out};
  const tl::Combinator* kind = tl::read::contacts_resolvedPeer::boxed(r, keep);
  if (!kind) return r.error().wrap("decode contacts.ResolvedPeer");
  if (kind->id != tl::read::contacts_resolvedPeer::kId) return Error::msg("unexpected peer type " + kind->name);
  if (keep.other_peer) return Error::msg("unexpected peer type " + keep.other_peer->name);
  return out;
}

Result<mtproto::EncodedCall> search_call(const Peer& channel, std::string_view query, int32_t limit) {
  // In the channel, no filter, the newest `limit` matches.
  return mtproto::encode_request(tl::req::messages_search{
      .peer = {.channel_id = channel.id, .access_hash = channel.access_hash}, .q = query, .limit = limit});
}

Result<SearchAnswer> decode_search_answer(std::span<const uint8_t> answer, const std::string& reference) {
  tl::Reader r(answer);
  SearchAnswer out;
  // Another kind of answer than messages.channelMessages is checked as a
  // whole all the same, and gives no messages.
  const tl::Combinator* kind = tl::read::messages_channelMessages::boxed(r, KeepMessages{out.messages});
  if (!kind) return r.error().wrap("decode messages.Messages");
  out.kind = kind->name;
  own_texts(out.messages, reference);
  return out;
}

asio::awaitable<Result<std::vector<Message>>> searchMessageInChannel(Context::Ptr ctx, ChannelResolver& resolver,
                                                                     std::string reference, SharedText query,
                                                                     int32_t limit) {
  using Outcome = metrics::SearchOutcome;
  if (ctx->done()) {
    count_search(Outcome::Deadline, ctx->err());
    co_return ctx->err();
  }
  mtproto::Api& api = resolver.api();  // the client outlives every request

  auto peer = co_await resolver.resolvePeer(ctx, reference);
  if (!peer) {
    count_search(Outcome::ResolveError, peer.error());
    co_return peer.error().wrap("failed to resolve channel " + reference);
  }
  if (peer->kind != Peer::Kind::Channel) {
    count_search(Outcome::NotChannel);
    co_return Error::msg(reference + " is not a channel");
  }

  // The answer is read straight from its bytes into Messages.
  auto call = search_call(*peer, query, limit);
  if (!call) {
    count_search(Outcome::SearchError);
    co_return call.error().wrap("search failed in " + reference);
  }
  auto bytes = co_await api.call(ctx, std::move(*call));
  if (!bytes) {
    count_search(Outcome::SearchError, bytes.error());
    co_return bytes.error().wrap("search failed in " + reference);
  }
  auto answer = decode_search_answer(*bytes, reference);
  if (!answer) {
    count_search(Outcome::SearchError);
    co_return answer.error().wrap("search failed in " + reference);
  }
  if (answer->kind != tl::view::messages_channelMessages::kName) {
    count_search(Outcome::SearchError);
    co_return Error::msg("unexpected result type from " + reference + ": " + std::string(answer->kind));
  }
  count_search(Outcome::Ok);
  co_return std::move(answer->messages);
}

}  // namespace zof::search
