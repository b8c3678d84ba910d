// Searching one channel for messages that carry links.
#include <algorithm>
#include <utility>

#include "base/metrics.h"
#include "search/answer.h"
#include "search/search.h"
#include "tl/reader.h"
#include "tl/tl.h"
#include "tl/views.h"

namespace zof::search {

namespace asio = boost::asio;

// Of a messages.channelMessages answer only the messages' ids, dates and
// texts are read; everything else is skipped while decoding.
const tl::DecodeOptions& search_decode_options() {
  static const tl::DecodeOptions opts{
      .skip_types = {"Vector<Chat>", "Vector<User>", "Vector<ForumTopic>", "Peer", "MessageMedia",
                     "ReplyMarkup", "Vector<MessageEntity>", "MessageReactions", "MessageReplies",
                     "MessageFwdHeader", "MessageReplyHeader", "Vector<RestrictionReason>",
                     "FactCheck", "MessageAction"},
  };
  return opts;
}

namespace {

// Where the search's fields sit: the constructors from the schema table,
// the field positions from the layout generated with the views.
struct AnswerLayout {
  const tl::Combinator* channel_messages = nullptr;
  const tl::Combinator* message = nullptr;
  static constexpr int messages = tl::view::messages_channelMessages::f::messages;
  static constexpr int id = tl::view::message::f::id;
  static constexpr int date = tl::view::message::f::date;
  static constexpr int text = tl::view::message::f::message_;
  static constexpr int last_read = std::max({id, date, text});
};

const AnswerLayout& layout() {
  static const AnswerLayout l = [] {
    const tl::Schema& s = tl::Schema::get();
    AnswerLayout l;
    l.channel_messages = s.by_id(tl::view::messages_channelMessages::kId);
    l.message = s.by_id(tl::view::message::kId);
    return l;
  }();
  return l;
}

// Reads one `message` (its constructor id read) and keeps it when its text
// carries "http".
void read_message(tl::Reader& r, const tl::Combinator& c, const AnswerLayout& l,
                  const std::shared_ptr<const void>& owner, const SharedText& reference, std::vector<Message>& found) {
  int32_t id = 0, date = 0;
  std::string_view text;
  tl::Reader::Fields fields(r, c);
  for (int i; (i = fields.next()) >= 0;) {
    if (i == l.id) id = r.i32();
    else if (i == l.date) date = r.i32();
    else if (i == l.text) text = r.string();
    else r.skip(c.fields[static_cast<size_t>(i)]);
    if (i == l.last_read) r.skip_rest(fields);  // the rest of the message, in one go
  }
  if (r.ok() && text.find("http") != std::string_view::npos) {
    found.push_back(Message{id, SharedText(owner, text), reference, static_cast<int64_t>(date)});
  }
}

tl::ObjPtr search_request(const Peer& peer, const std::string& query, int32_t limit) {
  auto input_peer = tl::Object::make("inputPeerChannel");
  input_peer->set("channel_id", peer.id).set("access_hash", peer.access_hash);
  auto req = tl::Object::make("messages.search");
  req->set("peer", tl::ObjPtr(input_peer))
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
void count_search(metrics::SearchOutcome outcome, const Error& err = Error{}) {
  switch (err.root_tag()) {
    case ErrorTag::DeadlineExceeded: outcome = metrics::SearchOutcome::Deadline; break;
    case ErrorTag::Canceled: outcome = metrics::SearchOutcome::Canceled; break;
    default: break;
  }
  metrics::registry().search(outcome);
}

}  // namespace

namespace {

// One answer's bytes and the reference it was asked for, in one block that
// the messages read from it share.
struct HeldAnswer {
  std::vector<uint8_t> bytes;
  std::string reference;
};

}  // namespace

Result<SearchAnswer> decode_search_answer(std::span<const uint8_t> answer, const std::string& reference) {
  auto held = std::make_shared<HeldAnswer>(HeldAnswer{{answer.begin(), answer.end()}, reference});
  return decode_search_answer(held, held->bytes, SharedText(held, held->reference));
}

Result<SearchAnswer> decode_search_answer(std::shared_ptr<const void> owner, std::span<const uint8_t> answer,
                                          const SharedText& reference) {
  const AnswerLayout& l = layout();
  if (!l.channel_messages || !l.message) {
    return Error::msg("the schema lacks messages.channelMessages or message");
  }
  tl::Reader r(answer);
  SearchAnswer out;
  const tl::Combinator* kind = r.boxed("messages.Messages");
  if (!kind) return r.error().wrap("decode messages.Messages");
  out.kind = kind->name;
  if (kind != l.channel_messages) {
    // Another kind of answer is checked as a whole all the same.
    r.skip_fields(*kind);
    if (!r.ok()) return r.error().wrap("decode messages.Messages");
    return out;
  }
  tl::Reader::Fields fields(r, *kind);
  for (int i; (i = fields.next()) >= 0;) {
    const tl::Field& f = kind->fields[static_cast<size_t>(i)];
    if (i != l.messages) {
      r.skip(f);
      continue;
    }
    const int32_t n = r.vector(f);
    out.messages.reserve(static_cast<size_t>(n));
    for (int32_t k = 0; k < n && r.ok(); ++k) {
      const tl::Combinator* item = r.element(f);
      if (item == l.message) read_message(r, *item, l, owner, reference, out.messages);
      else if (item) r.skip_fields(*item);  // messageEmpty, messageService
      if (!r.ok()) r.wrap("element " + std::to_string(k));
    }
  }
  if (!r.ok()) return r.error().wrap("decode messages.Messages");
  return out;
}

asio::awaitable<Result<std::vector<Message>>> searchMessageInChannel(Context::Ptr ctx, ChannelResolver& resolver,
                                                                     std::string reference, std::string query,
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
  auto bytes = co_await api.invoke_raw(ctx, search_request(*peer, query, limit));
  if (!bytes) {
    count_search(Outcome::SearchError, bytes.error());
    co_return bytes.error().wrap("search failed in " + reference);
  }
  auto held = std::make_shared<HeldAnswer>(HeldAnswer{std::move(*bytes), reference});
  auto answer = decode_search_answer(held, held->bytes, SharedText(held, held->reference));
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
