// Table tests for the request parsers and the reply writers of the HTTP
// service.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_out.h"
#include "web/endpoints.h"
#include "web/path.h"
#include "web/query.h"
#include "web/sniff.h"

namespace zof::web {
namespace {

using namespace std::string_literals;

// A dropped pair counts as never sent, so a later pair with the same name becomes the first value:
// "channels=a;b&channels=c" gives "c".
TEST(Query, FirstValueRules) {
  struct Case {
    std::string raw, name, want;
  };
  const std::vector<Case> cases = {
      {"channels=a,b&query=x", "channels", "a,b"},
      {"channels=a&channels=b", "channels", "a"},         // first value only
      {"channels=a;b", "channels", ""},                   // ";" drops the pair
      {"channels=a;b&channels=c", "channels", "c"},
      {"query=a+b", "query", "a b"},                      // "+" is a blank
      {"query=a%2Bb%20c", "query", "a+b c"},
      {"query=%zz&query=ok", "query", "ok"},              // bad escape drops the pair
      {"query=%4", "query", ""},
      {"q%75ery=x", "query", "x"},                        // names are decoded too
      {"query", "query", ""},                             // no "=": empty value
      {"query=a=b", "query", "a=b"},                      // name ends at the first "="
      {"&&query=x&", "query", "x"},
      {"Query=x", "query", ""},                           // names match exactly
      {"query=%E4%BD%A0", "query", "\xE4\xBD\xA0"},
      {"", "query", ""},
  };
  for (const auto& c : cases) {
    // first_value gives "" both for a missing name and for an empty value, so callers cannot tell
    // the two apart.
    EXPECT_EQ(first_value(parse_query(c.raw), c.name), c.want) << "query " << c.raw;
  }
}

// Both parsers take the same texts. Text that is not a whole number or does not fit in 32 bits
// gives the defaults, 5000 and 100. They differ for small numbers: a timeout has to be above 500,
// so "500" gives 5000 and "501" gives 501, while a size may be 0 and only negative ones fall back
// to 100.
TEST(Params, ParseTimeoutAndSize) {
  struct Case {
    std::string text;
    int32_t timeout, size;
  };
  const std::vector<Case> cases = {
      {"", 5000, 100},
      {"500", 5000, 500},
      {"501", 501, 501},
      {"+600", 600, 600},
      {"0600", 600, 600},
      {"abc", 5000, 100},
      {"-1", 5000, 100},
      {"-5", 5000, 100},
      {"0", 5000, 0},
      {"3e3", 5000, 100},
      {" 800", 5000, 100},
      {"800 ", 5000, 100},
      {"1_000", 5000, 100},
      {"1.5", 5000, 100},
      {"+", 5000, 100},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 5000, 100},
      {"-2147483648", 5000, 100},
      {"99999999999999999999", 5000, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTimeout(c.text), c.timeout) << "timeout " << c.text;
    EXPECT_EQ(parseSize(c.text), c.size) << "size " << c.text;
  }
}

// The trimmed blanks include multi-byte ones, so the end of the text has to be read as whole UTF-8
// characters and not byte by byte.
TEST(Params, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(trim_space(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim_space("\xC2\xA0x\xE3\x80\x80"), "x");    // NBSP, ideographic space
  EXPECT_EQ(trim_space("\xE2\x80\x83x\xE2\x80\xA8"), "x");  // em space, line separator
  EXPECT_EQ(trim_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_space("x\xFF "), "x\xFF");                 // an invalid byte stops trimming
  EXPECT_EQ(trim_space(" \v\f "), "");
}

TEST(LineSearch, References) {
  // Each entry is trimmed, dropped if blank, and then cut at its first "|". So " a | x " becomes
  // "a " with its inner blank, and "|c" becomes an empty reference, which is kept, unlike a blank
  // entry.
  EXPECT_EQ(line_references(" a | x , ,b|y|z,|c"), (std::vector<std::string>{"a ", "b", ""}));
  EXPECT_EQ(line_references(""), std::vector<std::string>{});
  EXPECT_EQ(line_references(", ,"), std::vector<std::string>{});
  // Repeated references stay, so such a channel is searched twice.
  EXPECT_EQ(line_references("a,a"), (std::vector<std::string>{"a", "a"}));
}

// Names match without regard to case, and unknown members are skipped, but their values must still
// be valid JSON: "other":01 fails the whole document. A known member takes a string or null only,
// so a numeric page is refused.
TEST(LineSearch, RequestJson) {
  struct Case {
    std::string json;
    bool ok;
    // The rows fill the fields in the order Keyword, ChannelUsername, Encode, Page.
    SearchRequest want;
  };
  const std::vector<Case> cases = {
      {R"({"keyword":"k","channelUsername":"a,b","encode":"1","page":"2"})", true, {"k", "a,b", "1", "2"}},
      {"null", true, {}},
      {" \r\n\tnull\n", true, {}},
      {"{}", true, {}},
      {R"({"KEYWORD":"k","ChannelUsername":"c","Encode":"e","PAGE":"p"})", true, {"k", "c", "e", "p"}},
      {R"({"keyword":"a","keyword":"b"})", true, {"b", "", "", ""}},              // last one wins
      {R"({"keyword":"a","KEYWORD":"b"})", true, {"b", "", "", ""}},
      {R"({"keyword":"a","keyword":null})", true, {"a", "", "", ""}},             // null leaves it
      {R"({"keyword":null})", true, {}},
      {R"({"other":[1,{"x":[true,false,null]}],"keyword":"k"})", true, {"k", "", "", ""}},
      {R"({"keyword":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})", true, {"a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80", "", "", ""}},
      {R"({"keyword":"\ud800x"})", true, {"\xEF\xBF\xBDx", "", "", ""}},      // lone surrogate
      {"{\"keyword\":\"a\xFF\"}", true, {"a\xEF\xBF\xBD", "", "", ""}},       // invalid UTF-8 byte
      {"{\"\xE2\x84\xAA" "eyword\":\"k\"}", true, {"k", "", "", ""}},         // KELVIN SIGN folds to k
      {"{\"channelU\xC5\xBF" "ername\":\"c\"}", true, {"", "c", "", ""}},     // LONG S folds to s
      {R"({"page":2})", false, {}},
      {R"({"keyword":true})", false, {}},
      {R"({"keyword":["a"]})", false, {}},
      {R"({"keyword":{}})", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {R"("str")", false, {}},
      {"[]", false, {}},
      {"1", false, {}},
      {R"({"keyword":"k"} x)", false, {}},
      {R"({"keyword":"k"}{})", false, {}},
      {R"({"keyword":"k",})", false, {}},
      {R"({'keyword':'k'})", false, {}},
      {"{\"keyword\":\"a\tb\"}", false, {}},                                  // raw control character
      {R"({"keyword":"\x"})", false, {}},
      {R"({"other":01})", false, {}},
      {R"({"other":1.})", false, {}},
      {R"({"other":-})", false, {}},
      {R"({"other":1e5,"keyword":"k"})", true, {"k", "", "", ""}},
      {R"({"other":tru})", false, {}},
      {R"({"other":[1,]})", false, {}},
      {"nul", false, {}},
  };
  for (const auto& c : cases) {
    // A new object for each row is needed because null leaves a field as it was; a reused one
    // would show the value of an earlier row.
    SearchRequest got;
    const bool ok = decode_search_request(c.json, got);
    EXPECT_EQ(ok, c.ok) << c.json;
    // Fields are compared only after a success; for a refused document the test makes no claim
    // about what got holds.
    if (ok && c.ok) {
      EXPECT_EQ(got.Keyword, c.want.Keyword) << c.json;
      EXPECT_EQ(got.ChannelUsername, c.want.ChannelUsername) << c.json;
      EXPECT_EQ(got.Encode, c.want.Encode) << c.json;
      EXPECT_EQ(got.Page, c.want.Page) << c.json;
    }
  }
}

TEST(LineSearch, NestingDepthIsBounded) {
  SearchRequest r;
  // The outer object counts as one level, so 9999 arrays inside it reach 10000, the deepest
  // nesting accepted. One more array is refused, although the brackets still balance.
  const std::string deep = "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_TRUE(decode_search_request(deep, r));
  const std::string too_deep = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_FALSE(decode_search_request(too_deep, r));
  // Far deeper input with no closing brackets must end in a plain false; a parser that recursed
  // without a limit could run out of stack here.
  const std::string unclosed = "{\"x\":" + std::string(200000, '[');
  EXPECT_FALSE(decode_search_request(unclosed, r));
}

// Only the line feed in a content is replaced, by one blank each: "a\r\nb\tc" becomes "a\r b\tc",
// with the carriage return and the tab kept. The times cover a leap day, a moment before 1970 and
// a year of five digits.
TEST(LineSearch, ToPgString) {
  struct Case {
    search::Message m;
    std::string want;
  };
  auto mk = [](int32_t id, std::string ch, std::string content, int64_t t) {
    search::Message m;
    m.ID = id;
    m.Channel = std::move(ch);
    m.Content = std::move(content);
    m.Time = t;
    return m;
  };
  const std::vector<Case> cases = {
      {mk(1, "news", "see https://a.example", 0), "1970-01-01T00:00:00\tnews\tsee https://a.example\t1"},
      {mk(2, "n", "x", 86401), "1970-01-02T00:00:01\tn\tx\t2"},
      {mk(3, "n", "a\r\nb\tc", 1700000000), "2023-11-14T22:13:20\tn\ta\r b\tc\t3"},
      {mk(-7, "a ", "\n\n", 951782400), "2000-02-29T00:00:00\ta \t  \t-7"},    // leap day
      {mk(4, "", "", 2147483647), "2038-01-19T03:14:07\t\t\t4"},
      {mk(5, "c", "y", -1), "1969-12-31T23:59:59\tc\ty\t5"},
      {mk(6, "c", "y", 253402300800), "10000-01-01T00:00:00\tc\ty\t6"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToPgString(c.m), c.want);
}

TEST(Json, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\ / \x7f", "\"\\\\ / \x7f\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xBD\xA0", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xBD\xA0\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},               // truncated sequence: one per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},               // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // append_string adds to what is already in the string, so each row starts with an empty one.
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Plain runs are passed over many bytes at a time, the last of them by a
// read that overlaps what was already passed: an escape must be found at
// every offset of strings around those widths, after another escape too.
TEST(Json, EscapeFoundAtEveryOffset) {
  struct Esc {
    char c;
    std::string out;
  };
  const std::vector<Esc> escs = {{'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}, {'"', "\\\""},
                                 {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\xFF', "\\ufffd"}};
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47})
    for (size_t at = 0; at < len; ++at)
      for (const auto& e : escs) {
        std::string in(len, 'a'), want = "\"" + std::string(at, 'a') + e.out + std::string(len - at - 1, 'a') + "\"";
        in[at] = e.c;
        std::string out;
        json::append_string(out, in);
        ASSERT_EQ(out, want) << "length " << len << ", escape at " << at;
        // The same with a second escape further on.
        if (at + 1 < len) {
          in[len - 1] = '<';
          want = "\"" + std::string(at, 'a') + e.out + std::string(len - at - 2, 'a') + "\\u003c\"";
          out.clear();
          json::append_string(out, in);
          ASSERT_EQ(out, want) << "length " << len << ", escapes at " << at << " and the end";
        }
      }
  // Bytes a bit away from the escaped ones pass as they are.
  const std::string near = "#'$=8?: ^]X\x7f#'$=8?: ^]X\x7f";
  std::string out;
  json::append_string(out, near);
  EXPECT_EQ(out, "\"" + near + "\"");
}

TEST(Json, LinkResponseDocument) {
  LinkResponse r;
  EXPECT_EQ(encode_link_response(r), "{\"messages\":[],\"total\":0}\n");
  search::Message m;
  m.ID = -3;
  m.Content = "<x>";
  m.Channel = "c";
  m.Time = 1700000000;
  r.Messages = {m, m};
  r.Total = 2;
  r.Errors = {"b: b is not a channel", "request timed out after 3 seconds"};
  EXPECT_EQ(encode_link_response(r),
            "{\"messages\":[{\"id\":-3,\"content\":\"\\u003cx\\u003e\",\"channel\":\"c\",\"time\":1700000000},"
            "{\"id\":-3,\"content\":\"\\u003cx\\u003e\",\"channel\":\"c\",\"time\":1700000000}],"
            "\"total\":2,\"errors\":[\"b: b is not a channel\",\"request timed out after 3 seconds\"]}\n");
  // Each message keeps its own channel where channels alternate.
  LinkResponse mixed;
  for (const char* c : {"a", "b<", "b<", "a"}) {
    search::Message x;
    x.ID = 1;
    x.Content = "t";
    x.Channel = c;
    x.Time = 2;
    mixed.Messages.push_back(x);
  }
  mixed.Total = 4;
  EXPECT_EQ(encode_link_response(mixed),
            "{\"messages\":[{\"id\":1,\"content\":\"t\",\"channel\":\"a\",\"time\":2},"
            "{\"id\":1,\"content\":\"t\",\"channel\":\"b\\u003c\",\"time\":2},"
            "{\"id\":1,\"content\":\"t\",\"channel\":\"b\\u003c\",\"time\":2},"
            "{\"id\":1,\"content\":\"t\",\"channel\":\"a\",\"time\":2}],\"total\":4}\n");
  LinkResponse only_errors;
  only_errors.Errors = {"x\n"};
  EXPECT_EQ(encode_link_response(only_errors), "{\"messages\":[],\"total\":0,\"errors\":[\"x\\n\"]}\n");
}

// Repeated slashes and dot segments are resolved, and ".." at the root stays at the root. A
// trailing slash is kept, but "/search/." ends without one. "..." is an ordinary name.
TEST(Paths, Canonical) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"/search", "/search"},
      {"//search", "/search"},
      {"/search/", "/search/"},
      {"/search//", "/search/"},
      {"/./search", "/search"},
      {"/x/../search", "/search"},
      {"/../search", "/search"},
      {"/search/.", "/search"},
      {"/search/..", "/"},
      {"/a/b/../../zofp", "/zofp"},
      {"/", "/"},
      {"", "/"},
      {"search", "/search"},
      {"/...", "/..."},
      {"/a/./b/", "/a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path(c.in), c.want) << c.in;
}

TEST(Paths, Targets) {
  // The path is only split off here and not made canonical, so the double slash stays. The query
  // is returned undecoded, which is why the bad escape in it does no harm.
  auto t = split_target("//search?channels=a&b=%zz");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "//search");
  EXPECT_EQ(t->raw_query, "channels=a&b=%zz");
  // The path, unlike the query, is decoded: %73 is "s".
  t = split_target("/%73earch?x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/search");
  t = split_target("/a+b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a+b");  // "+" is literal in a path
  // A full URL is accepted as well, and its scheme and host are dropped.
  t = split_target("http://example.com/zofp?q=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/zofp");
  EXPECT_EQ(t->raw_query, "q=1");
  // A bad escape in the path refuses the whole target, where the same fault in a query costs just
  // its pair.
  EXPECT_FALSE(split_target("/bad%2"));
  EXPECT_FALSE(split_target("search"));
  EXPECT_FALSE(split_target("*"));
  // "?" has to be escaped or it would start a query when the path is written back into a URL. A
  // byte outside ASCII is escaped as it is, without a check for valid UTF-8.
  EXPECT_EQ(escape_path("/a b?c/\xE4"), "/a%20b%3Fc/%E4");
  EXPECT_EQ(escape_path("/a-_.~$&+,:;=@"), "/a-_.~$&+,:;=@");
  // Both kinds of quotes are escaped, so the result can also stand inside a quoted attribute.
  EXPECT_EQ(html_escape("/s?a=1&b='<\">'"), "/s?a=1&amp;b=&#39;&lt;&#34;&gt;&#39;");
}

TEST(Sniff, Table) {
  struct Case {
    // Rows with zero bytes in the middle use the s suffix so that the literal keeps its full
    // length. Some literals are split in two because a hex escape would otherwise swallow the next
    // letter, as with the "A" of "AVI" after \x04.
    std::string data, want;
  };
  const std::string txt = "text/plain; charset=utf-8";
  const std::string bin = "application/octet-stream";
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20\tnews\tsee http://x\t1\n2023", txt},
      {"a\x1b[0m", txt},                          // escape is text
      {"\x0c\r\n\t x", txt},
      {"a\x01", bin},
      {"x\x0b", bin},
      {"x\x1c", bin},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", txt},          // UTF-8 text
      {"\xFF\xFE\x00\x00 and more"s, "text/plain; charset=utf-16le"},
      {"\xFE\xFF\x00\x00"s, "text/plain; charset=utf-16be"},
      {"\xEF\xBB\xBFhi", txt},
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl ", "text/html; charset=utf-8"},
      {"<htmlx>", txt},                           // a tag needs a blank or ">"
      {"<html", txt},
      {"<p>x", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", txt},                         // only the tags skip leading blanks
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"GIF89a....", "image/gif"},
      {"GIF87a", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"\x00\x00\x01\x00"s + "rest", "image/x-icon"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVEfmt ", "audio/wave"},
      {"RIFF\x01\x02\x03\x04" "AVI LIST", "video/avi"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00"s + "x", "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {std::string(512, 'a') + "\x01", txt},       // only the first 512 bytes count
      {std::string(511, 'a') + "\x01", bin},
  };
  // In the last two rows the control byte sits at index 512, just outside the examined part, and
  // at index 511, its last byte; only the second one makes the data binary.
  for (const auto& c : cases) EXPECT_EQ(detect_content_type(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace zof::web
