// Telegram's answers through the TL decoder.
#include <span>

#include "search/search.h"
#include "targets.h"
#include "tl/tl.h"

namespace zof::fuzz {

void tl_answer(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  size_t consumed = 0;
  auto obj = tl::decode_object(in, nullptr, &consumed);

  // The answer types the client asks for by name: a typed decode accepts a
  // prefix only when the untyped one accepts the same prefix.
  for (const char* type : {"messages.Messages", "Config", "account.Password", "contacts.ResolvedPeer"}) {
    size_t typed_consumed = 0;
    auto typed = tl::decode(in, type, nullptr, &typed_consumed);
    if (typed) {
      ZOF_FUZZ_CHECK(obj.ok(), std::string("decoded as ") + type + " but not as an object: " + obj.error().text());
      ZOF_FUZZ_CHECK(typed_consumed == consumed, std::string("typed decode as ") + type + " read another length");
    }
  }

  // The search's decode skips media, entities and the like; whatever decodes
  // whole also decodes with them skipped, over the same bytes.
  size_t skip_consumed = 0;
  auto skipped = tl::decode_object(in, &search::search_decode_options(), &skip_consumed);
  if (obj) {
    ZOF_FUZZ_CHECK(skipped.ok(), "decodes whole but not with the search's skip options: " + skipped.error().text());
    ZOF_FUZZ_CHECK(skip_consumed == consumed, "skip options read another length");
  }

  if (!obj) return;
  ZOF_FUZZ_CHECK(consumed > 0 && consumed <= size, "consumed length out of range");

  // Re-encoding: the decoder keeps everything the encoder needs, and the
  // encoded form is stable (decode and encode again give the same bytes).
  // Input bytes themselves may differ from it (long length prefixes, padding
  // bytes, unknown flag bits).
  auto bytes = tl::encode(**obj);
  ZOF_FUZZ_CHECK(bytes.ok(), "a decoded object does not encode: " + bytes.error().text());
  size_t again_consumed = 0;
  auto again = tl::decode_object(*bytes, nullptr, &again_consumed);
  ZOF_FUZZ_CHECK(again.ok(), "re-encoded object does not decode: " + again.error().text());
  ZOF_FUZZ_CHECK(again_consumed == bytes->size(), "re-encoded object decodes from a prefix only");
  auto bytes2 = tl::encode(**again);
  ZOF_FUZZ_CHECK(bytes2.ok() && *bytes2 == *bytes, "decode/encode is not stable");
}

}  // namespace zof::fuzz
