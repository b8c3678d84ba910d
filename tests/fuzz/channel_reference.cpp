// The channel reference parser.
#include "search/reference.h"
#include "targets.h"

namespace zof::fuzz {
namespace {

// The username check's rules, stated independently of the parser.
bool valid_username(std::string_view u) {
  // The empty case has to go first, because front() and back() below need at least one character.
  if (u.empty() || u.size() > 32) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(u.front()) || u.back() == '_') return false;
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (!letter(c) && !digit(c) && c != '_') return false;
    // Two underscores in a row are refused: "a__b" fails at i = 2, while "a_b" passes.
    if (c == '_' && i > 0 && u[i - 1] == '_') return false;
  }
  return true;
}

// substr clamps to the end of s, so a text shorter than the prefix compares unequal and does not
// throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The username check's own texts; "unexpected %c at %d" names a character
// and a byte offset.
bool username_check_text(std::string_view e) {
  for (std::string_view t : {"is empty", "is too big", "must start with lower letter", "must not end with '_'"})
    if (e == t) return true;
  if (!starts_with(e, "unexpected ")) return false;
  // Searching from the end finds the " at " before the offset, whatever character is named
  // earlier.
  const size_t at = e.rfind(" at ");
  // 11 is the length of "unexpected ". In "unexpected x at 3" at is 12 and the digits start at 16;
  // at <= 11 would mean that no character is named, and at + 4 == size that no offset follows.
  if (at == std::string_view::npos || at + 4 == e.size() || at <= 11) return false;
  for (char c : e.substr(at + 4))
    if (c < '0' || c > '9') return false;
  return true;
}

// The texts a reference can fail with.
bool known_error(std::string_view e) {
  if (username_check_text(e)) return true;  // a link's first path segment
  // 17 is the length of "validate domain: "; what follows must be one of the username check's own
  // texts.
  if (starts_with(e, "validate domain: ")) return username_check_text(e.substr(17));
  for (std::string_view p : {"invalid URL \"", "invalid domain \"", "invalid deeplink \"", "unsupported deeplink \"",
                             "should have \"", "unexpected deeplink type \""})
    if (starts_with(e, p)) return true;
  return false;
}

}  // namespace

// Whatever the bytes are, parsing must end in a known error text or in a name that fits its kind.
void channel_reference(const uint8_t* data, size_t size) {
  const std::string_view ref(reinterpret_cast<const char*>(data), size);
  auto parsed = search::parse_reference(ref);
  if (!parsed) {
    const std::string text = parsed.error().text();
    ZOF_FUZZ_CHECK(known_error(text), "an error outside the known ones: " + text);
    return;
  }
  switch (parsed->kind) {
    case search::ParsedReference::Kind::Username:
      ZOF_FUZZ_CHECK(valid_username(parsed->name), "a username that fails the check: " + parsed->name);
      break;
    case search::ParsedReference::Kind::Phone:
      for (char c : parsed->name) ZOF_FUZZ_CHECK(c >= '0' && c <= '9', "phone digits with a non-digit: " + parsed->name);
      break;
    default:
      // Also catches a kind added to the parser without a rule here.
      broken("a reference of no known kind");
  }
}

}  // namespace zof::fuzz
