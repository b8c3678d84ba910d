// A channel search's Telegram traffic in bytes: its two requests written by
// their typed encoders (tl/requests.h), and what the search keeps of the
// answers, which the generated readers (tl/readers.h) walk in place for the
// fields of tl/picks.h without building objects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mtproto/api.h"
#include "search/search.h"

namespace zof::search {

// contacts.resolveUsername (username) and messages.search (in a channel, no
// filter, the newest `limit` matches), the same bytes tl::encode gives for
// the request objects. A string too long for TL is an error.
Result<mtproto::EncodedCall> resolve_username_call(std::string_view username);
Result<mtproto::EncodedCall> search_call(const Peer& channel, std::string_view query, int32_t limit);

// A contacts.resolvedPeer answer (its TL bytes) read in place: the kind and
// id of the peer it names and, when its chats or users hold that peer's
// object (a channel, chat or user constructor, the first with its id), the
// access hash found there. Everything else is checked against the schema and
// skipped. A malformed answer gives an error.
struct ResolvedPeer {
  Peer peer;
  bool listed = false;  // the peer's object was found among the chats or users
};
Result<ResolvedPeer> decode_resolved_peer(std::span<const uint8_t> answer);

// A messages.search answer (its TL bytes) as the search reads it, without
// building objects: the kind of answer (the constructor's name) and, for
// messages.channelMessages, the messages whose text carries "http", in order,
// with `reference` as their Channel. Everything else is checked against the
// schema and skipped. A malformed answer gives an error.
struct SearchAnswer {
  std::string_view kind;
  std::vector<Message> messages;
};
// The kept texts and the reference are copied into one block that the
// messages share (one allocation per answer, and the answer's bytes need
// not outlive the call).
Result<SearchAnswer> decode_search_answer(std::span<const uint8_t> answer, const std::string& reference);

}  // namespace zof::search
