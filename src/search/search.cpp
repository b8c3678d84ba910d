// Searching one channel for messages that carry links.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/metrics.h"
#include "search/answer.h"
#include "search/search.h"
#include "tl/ids.h"
#include "tl/picks.h"
#include "tl/reader.h"
#include "tl/requests.h"
#include "tl/tl.h"
#include "tl/views.h"

namespace zof::search {

namespace asio = boost::asio;

namespace {

// Where the search's fields sit: the constructors from the schema table,
// the messages' field from the views, and what is read of each message from
// tl/picks.h.
struct AnswerLayout {
  const tl::Combinator* channel_messages = nullptr;
  const tl::Combinator* message = nullptr;
  static constexpr int messages = tl::view::messages_channelMessages::f::messages;
  // A message is skipped whole in one pass that notes where its picked fields are.
  std::optional<tl::Picker> picker;
};

const AnswerLayout& layout() {
  static const AnswerLayout l = [] {
    const tl::Schema& s = tl::Schema::get();
    AnswerLayout out;
    out.channel_messages = s.by_id(tl::view::messages_channelMessages::kId);
    out.message = s.by_id(tl::pick::message::kId);
    if (out.message) out.picker.emplace(*out.message, tl::pick::message::kFields);
    return out;
  }();
  return l;
}

// Where a resolved peer's fields sit. Peer's three constructors hold one
// long each (the id); the objects that may list the peer are picked for
// their id and access hash (a chat has no hash).
struct ResolvedLayout {
  const tl::Combinator* resolved = nullptr;
  const tl::Combinator* peer_channel = nullptr;
  const tl::Combinator* peer_chat = nullptr;
  const tl::Combinator* peer_user = nullptr;
  const tl::Combinator* channel = nullptr;
  const tl::Combinator* chat = nullptr;
  const tl::Combinator* user = nullptr;
  std::optional<tl::Picker> pick_channel, pick_chat, pick_user;
  bool complete() const {
    return resolved && peer_channel && peer_chat && peer_user && pick_channel && pick_chat && pick_user;
  }
};

const ResolvedLayout& resolved_layout() {
  namespace view = tl::view;
  static const ResolvedLayout cached = [] {
    const tl::Schema& s = tl::Schema::get();
    ResolvedLayout l;
    l.resolved = s.by_id(view::contacts_resolvedPeer::kId);
    // Each peer is read as its id alone: a table whose peers hold more is refused.
    auto one_long = [&](uint32_t id) -> const tl::Combinator* {
      const tl::Combinator* c = s.by_id(id);
      return c && c->fields.size() == 1 && c->fields[0].type_text == "long" && c->fields[0].flag_field < 0 ? c : nullptr;
    };
    l.peer_channel = one_long(view::peerChannel::kId);
    l.peer_chat = one_long(view::peerChat::kId);
    l.peer_user = one_long(view::peerUser::kId);
    l.channel = s.by_id(tl::pick::channel::kId);
    l.chat = s.by_id(tl::pick::chat::kId);
    l.user = s.by_id(tl::pick::user::kId);
    if (l.channel) l.pick_channel.emplace(*l.channel, tl::pick::channel::kFields);
    if (l.chat) l.pick_chat.emplace(*l.chat, tl::pick::chat::kFields);
    if (l.user) l.pick_user.emplace(*l.user, tl::pick::user::kFields);
    return l;
  }();
  return cached;
}

// Keeps a message whose fields are at `at` (noted by the picker) when its
// text carries "http". Its text is kept as a view into the answer for now.
void keep_message(void* found, const uint8_t* const* at) {
  const tl::pick::message m = tl::pick::message::from(at);
  if (m.message_.find("http") != std::string_view::npos) {
    static_cast<std::vector<Message>*>(found)->push_back(
        Message{m.id, SharedText(nullptr, m.message_), {}, static_cast<int64_t>(m.date)});
  }
}

// Reads one `message` (its constructor id read) and keeps it as above.
void read_message(tl::Reader& r, const AnswerLayout& l, std::vector<Message>& found) {
  const uint8_t* at[tl::pick::message::kFields.size()];
  if (r.pick(*l.picker, at)) keep_message(&found, at);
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
  namespace view = tl::view;
  const ResolvedLayout& l = resolved_layout();
  if (!l.complete()) return Error::msg("the schema lacks contacts.resolvedPeer or one of its peers");
  tl::Reader r(answer);
  const tl::Combinator* kind = r.boxed("contacts.ResolvedPeer");
  if (!kind) return r.error().wrap("decode contacts.ResolvedPeer");
  if (kind != l.resolved) {
    r.skip_fields(*kind);
    if (!r.ok()) return r.error().wrap("decode contacts.ResolvedPeer");
    return Error::msg("unexpected peer type " + kind->name);
  }
  ResolvedPeer out;
  // The object that lists the peer, in the vector `list_field` of the answer.
  const tl::Combinator* wanted = nullptr;
  const tl::Picker* pick = nullptr;
  int list_field = -1;
  const tl::Combinator* other_peer = nullptr;
  tl::Reader::Fields fields(r, *kind);
  for (int i; (i = fields.next()) >= 0;) {
    const tl::Field& f = kind->fields[static_cast<size_t>(i)];
    if (i == view::contacts_resolvedPeer::f::peer) {
      const tl::Combinator* peer = r.boxed("Peer");
      if (!peer) break;
      if (peer == l.peer_channel) {
        out.peer = {Peer::Kind::Channel, r.i64(), 0};
        wanted = l.channel, pick = &*l.pick_channel, list_field = view::contacts_resolvedPeer::f::chats;
      } else if (peer == l.peer_chat) {
        out.peer = {Peer::Kind::Chat, r.i64(), 0};
        wanted = l.chat, pick = &*l.pick_chat, list_field = view::contacts_resolvedPeer::f::chats;
      } else if (peer == l.peer_user) {
        out.peer = {Peer::Kind::User, r.i64(), 0};
        wanted = l.user, pick = &*l.pick_user, list_field = view::contacts_resolvedPeer::f::users;
      } else {
        other_peer = peer;  // a kind of peer the search does not know
        r.skip_fields(*peer);
      }
      continue;
    }
    if (i != list_field) {
      r.skip(f);
      continue;
    }
    const int32_t n = r.vector(f);
    for (int32_t k = 0; k < n && r.ok(); ++k) {
      const tl::Combinator* item = r.element(f);
      if (!item) break;
      if (item != wanted || out.listed) {
        r.skip_fields(*item);
        continue;
      }
      const uint8_t* at[2] = {nullptr, nullptr};
      if (!r.pick(*pick, at)) break;
      // The object's id and access hash (a chat has none).
      int64_t id = 0, hash = 0;
      if (wanted == l.channel) {
        const auto c = tl::pick::channel::from(at);
        id = c.id, hash = c.access_hash;
      } else if (wanted == l.user) {
        const auto u = tl::pick::user::from(at);
        id = u.id, hash = u.access_hash;
      } else {
        id = tl::pick::chat::from(at).id;
      }
      if (!at[0] || id != out.peer.id) continue;
      out.listed = true;
      out.peer.access_hash = hash;
    }
  }
  if (!r.ok()) return r.error().wrap("decode contacts.ResolvedPeer");
  if (other_peer) return Error::msg("unexpected peer type " + other_peer->name);
  return out;
}

Result<mtproto::EncodedCall> search_call(const Peer& channel, std::string_view query, int32_t limit) {
  // In the channel, no filter, the newest `limit` matches.
  return mtproto::encode_request(tl::req::messages_search{
      .peer = {.channel_id = channel.id, .access_hash = channel.access_hash}, .q = query, .limit = limit});
}

Result<SearchAnswer> decode_search_answer(std::span<const uint8_t> answer, const std::string& reference) {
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
    // In one pass while the elements are sound; from the first the pass
    // refuses (if any) one at a time, which says what is wrong.
    int32_t k = r.pick_elements(f, n, *l.picker, &out.messages, keep_message);
    for (; k < n && r.ok(); ++k) {
      const tl::Combinator* item = r.element(f);
      if (item == l.message) read_message(r, l, out.messages);
      else if (item) r.skip_fields(*item);  // messageEmpty, messageService
      if (!r.ok()) r.wrap("element " + std::to_string(k));
    }
  }
  if (!r.ok()) return r.error().wrap("decode messages.Messages");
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
