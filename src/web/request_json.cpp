// Decoding of the line search's request object. A small strict JSON reader
// of our own: duplicate keys must resolve to the last one, key matching
// falls back to case folding, and every deviation from the grammar must be
// reported, which a general DOM parser does not give us all at once.
#include <string>
#include <vector>

#include "base/utf8.h"
#include "web/endpoints.h"

namespace zof::web {

namespace {

constexpr size_t kMaxDepth = 10000;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A string at the current position; decoded into `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (at_end()) return false;
      const uint8_t c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default: return false;
        }
        if (e != 'u') {
          if (out) out->push_back(simple);
          continue;
        }
        uint32_t u = 0;
        if (!hex4(i_, u)) return false;
        i_ += 4;
        if (u >= 0xD800 && u < 0xE000) {
          // A high surrogate followed by an escaped low one makes a pair;
          // anything else stands for U+FFFD.
          uint32_t lo = 0;
          if (u < 0xDC00 && s_.substr(i_, 2) == "\\u" && hex4(i_ + 2, lo) && lo >= 0xDC00 && lo < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i_ += 6;
          } else {
            u = 0xFFFD;
          }
        }
        if (out) utf8::append(*out, u);
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      uint32_t cp = 0;
      const size_t n = utf8::decode(s_, i_, cp);
      if (n == 0) {
        if (out) out->append("\xEF\xBF\xBD");
        ++i_;
      } else {
        if (out) out->append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  bool number() {
    const size_t start = i_;
    eat('-');
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9' && !at_end()) ++i_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!(peek() >= '0' && peek() <= '9') || at_end()) return false;
      while (peek() >= '0' && peek() <= '9' && !at_end()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9') || at_end()) return false;
      while (peek() >= '0' && peek() <= '9' && !at_end()) ++i_;
    }
    return i_ > start;
  }

  // Skips one value of any kind; `depth` is the nesting level it sits in.
  bool skip_value(size_t depth) {
    std::vector<char> stack;  // open containers: '{' or '['
    for (;;) {
      ws();
      bool closed_value = false;  // a complete value was read
      const char c = peek();
      if (at_end()) return false;
      if (c == '{' || c == '[') {
        if (depth + stack.size() + 1 > kMaxDepth) return false;
        ++i_;
        stack.push_back(c);
        ws();
        if (c == '{') {
          if (eat('}')) {
            stack.pop_back();
            closed_value = true;
          } else if (!member_key()) {
            return false;
          }
        } else if (eat(']')) {
          stack.pop_back();
          closed_value = true;
        }
        if (!closed_value) continue;  // read the first element
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // After a value: commas and closing brackets.
      for (;;) {
        if (stack.empty()) return true;
        ws();
        if (eat(',')) {
          if (stack.back() == '{') {
            ws();
            if (!member_key()) return false;
          }
          break;
        }
        if (eat(stack.back() == '{' ? '}' : ']')) {
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // `"key"` then `:`.
  bool member_key() {
    if (!string(nullptr)) return false;
    ws();
    return eat(':');
  }

 private:
  bool hex4(size_t at, uint32_t& v) const {
    if (at + 4 > s_.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Upper-cases ASCII letters and maps the few non-ASCII letters whose simple
// case folding lands on an ASCII letter (KELVIN SIGN, LONG S, dotted and
// dotless I).
std::string fold_key(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size();) {
    const uint8_t c = static_cast<uint8_t>(k[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8::decode(k, i, cp);
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (cp == 0x212A) out.push_back('K');
    else if (cp == 0x17F) out.push_back('S');
    else if (cp == 0x130 || cp == 0x131) out.push_back('I');
    else out.append(k.substr(i, n));
    i += n;
  }
  return out;
}

std::string* field_for(SearchRequest& r, const std::string& key) {
  if (key == "keyword") return &r.Keyword;
  if (key == "channelUsername") return &r.ChannelUsername;
  if (key == "encode") return &r.Encode;
  if (key == "page") return &r.Page;
  const std::string f = fold_key(key);
  if (f == "KEYWORD") return &r.Keyword;
  if (f == "CHANNELUSERNAME") return &r.ChannelUsername;
  if (f == "ENCODE") return &r.Encode;
  if (f == "PAGE") return &r.Page;
  return nullptr;
}

}  // namespace

bool decode_search_request(std::string_view json, SearchRequest& out) {
  Reader rd(json);
  rd.ws();
  if (rd.literal("null")) {
    rd.ws();
    return rd.at_end();
  }
  if (!rd.eat('{')) return false;
  rd.ws();
  if (!rd.eat('}')) {
    for (;;) {
      rd.ws();
      std::string key;
      if (!rd.string(&key)) return false;
      rd.ws();
      if (!rd.eat(':')) return false;
      rd.ws();
      std::string* field = field_for(out, key);
      if (field) {
        if (rd.peek() == '"') {
          std::string v;
          if (!rd.string(&v)) return false;
          *field = std::move(v);
        } else if (!rd.literal("null")) {
          return false;  // a number, boolean, array or object
        }
      } else if (!rd.skip_value(1)) {
        return false;
      }
      rd.ws();
      if (rd.eat(',')) continue;
      if (rd.eat('}')) break;
      return false;
    }
  }
  rd.ws();
  return rd.at_end();
}

}  // namespace zof::web
