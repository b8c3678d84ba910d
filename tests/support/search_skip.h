// The parts of a messages.search answer the search leaves unread, as decode
// options: the fuzz targets and the benchmarks decode with them to hold the
// search's in-place reading of an answer to the decoder.
#pragma once

#include "tl/tl.h"

namespace zof::testsupport {

inline const tl::DecodeOptions& search_decode_options() {
  static const tl::DecodeOptions opts{
      .skip_types = {"Vector<Chat>", "Vector<User>", "Vector<ForumTopic>", "Peer", "MessageMedia",
                     "ReplyMarkup", "Vector<MessageEntity>", "MessageReactions", "MessageReplies",
                     "MessageFwdHeader", "MessageReplyHeader", "Vector<RestrictionReason>",
                     "FactCheck", "MessageAction"},
  };
  return opts;
}

}  // namespace zof::testsupport
