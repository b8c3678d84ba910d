// The session.json document decoder.
#include "session/session_file.h"
#include "targets.h"

namespace zof::fuzz {

void session_document(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = session::decode_session_document(text);
  if (!doc) {
    ZOF_FUZZ_CHECK(!doc.error().text().empty(), "a rejected document without an error text");
    return;
  }
  // What was read is written back as the same data and version.
  const std::string written = session::encode_session_document(doc->version, doc->data);
  auto again = session::decode_session_document(written);
  // The macro builds its message only when the condition fails, so again.error() is not touched on
  // success. A failure aborts, which lets the next checks dereference `again`.
  ZOF_FUZZ_CHECK(again.ok(), "a re-encoded document does not decode: " + again.error().text() + "\n" + written);
  ZOF_FUZZ_CHECK(again->version == doc->version, "the version changed on re-encoding");
  ZOF_FUZZ_CHECK(again->data == doc->data, "the data changed on re-encoding:\n" + written);
  // Stricter than the comparison of data: two texts could decode alike and still differ in bytes.
  // The input itself is not compared with `written`.
  ZOF_FUZZ_CHECK(session::encode_session_document(again->version, again->data) == written,
                 "the encoding is not stable");
}

}  // namespace zof::fuzz
