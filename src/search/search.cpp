// Searching one channel for messages that carry links.
#include <utility>

#include "base/metrics.h"
#include "search/search.h"
#include "tl/tl.h"

namespace zof::search {

namespace asio = boost::asio;

// Of a messages.channelMessages answer only the messages' ids, dates and
// texts are read; everything else is skipped while decoding.
const tl::DecodeOptions& searchDecodeOptions() {
  static const tl::DecodeOptions opts{
      .skip_types = {"Vector<Chat>", "Vector<User>", "Vector<ForumTopic>", "Peer", "MessageMedia",
                     "ReplyMarkup", "Vector<MessageEntity>", "MessageReactions", "MessageReplies",
                     "MessageFwdHeader", "MessageReplyHeader", "Vector<RestrictionReason>",
                     "FactCheck", "MessageAction"},
  };
  return opts;
}

namespace {

tl::ObjPtr searchRequest(const Peer& peer, const std::string& query, int32_t limit) {
  auto inputPeer = tl::Object::make("inputPeerChannel");
  inputPeer->set("channel_id", peer.id).set("access_hash", peer.access_hash);
  auto req = tl::Object::make("messages.search");
  req->set("peer", tl::ObjPtr(inputPeer))
      .set("q", query)
      .set("filter", tl::ObjPtr(tl::Object::make("inputMessagesFilterEmpty")))
      .set("min_date", int32_t{0})
      .set("max_date", int32_t{0})
      .set("offset_id", int32_t{0})
      .set("add_offset", int32_t{0})
      .set("limit", limit)
      .set("max_id", int32_t{0})
      .set("min_id", int32_t{0})
      .set("hash", int64_t{0});
  return req;
}

// Counts one channel search; a failure caused by the end of the request
// context counts as such, whichever step it ended.
void countSearch(metrics::SearchOutcome outcome, const Error& err = Error{}) {
  switch (err.root_tag()) {
    case ErrorTag::DeadlineExceeded: outcome = metrics::SearchOutcome::Deadline; break;
    case ErrorTag::Canceled: outcome = metrics::SearchOutcome::Canceled; break;
    default: break;
  }
  metrics::registry().search(outcome);
}

}  // namespace

asio::awaitable<Result<std::vector<Message>>> searchMessageInChannel(Context::Ptr ctx, ChannelResolver& resolver,
                                                                     std::string reference, std::string query,
                                                                     int32_t limit) {
  using Outcome = metrics::SearchOutcome;
  if (ctx->done()) {
    countSearch(Outcome::Deadline, ctx->err());
    co_return ctx->err();
  }
  mtproto::Api& api = resolver.api();  // the client outlives every request

  auto peer = co_await resolver.resolvePeer(ctx, reference);
  if (!peer) {
    countSearch(Outcome::ResolveError, peer.error());
    co_return peer.error().wrap("failed to resolve channel " + reference);
  }
  if (peer->kind != Peer::Kind::Channel) {
    countSearch(Outcome::NotChannel);
    co_return Error::msg(reference + " is not a channel");
  }

  auto answer = co_await api.invoke(ctx, searchRequest(*peer, query, limit), &searchDecodeOptions());
  if (!answer) {
    countSearch(Outcome::SearchError, answer.error());
    co_return answer.error().wrap("search failed in " + reference);
  }
  const tl::Object* res = tl::as_obj(*answer);
  if (!res || res->name() != "messages.channelMessages") {
    countSearch(Outcome::SearchError);
    co_return Error::msg("unexpected result type from " + reference + ": " + tl::kind_name(*answer));
  }

  std::vector<Message> found;
  for (const auto& item : res->vec("messages")) {
    const tl::Object* m = tl::as_obj(item);
    if (!m || m->name() != "message") continue;
    const std::string& text = m->str("message");
    if (text.find("http") == std::string::npos) continue;
    found.push_back(Message{m->i32("id"), text, reference, static_cast<int64_t>(m->i32("date"))});
  }
  countSearch(Outcome::Ok);
  co_return found;
}

}  // namespace zof::search
