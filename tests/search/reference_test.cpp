/*
 * Pins down how parse_reference turns a channel reference written by a user into a kind and a
 * name, or into an error with a given text. The tests walk tables: spellings that must give one
 * username, references that must fail, links the URL parser refuses, and phone numbers. Error
 * texts are compared whole, except for refused links, where the tail is the parser's own wording
 * and just the start is fixed. The calls share no state, so a row can be added or moved without
 * touching its neighbours.
 */
#include "search/reference.h"

#include <gtest/gtest.h>

namespace zof::search {
namespace {

using Kind = ParsedReference::Kind;

// Every form below names the username "news".
TEST(ParseReference, FormsOfOneUsername) {
  const char* forms[] = {
      "news",
      "@news",
      "  news\t",
      "\u3000@news\n",
      "t.me/news",
      "t.me/news/",
      "t.me/news/42",
      "t.me/news?single",
      "telegram.me/news",
      "telegram.dog/news",
      "https://t.me/news",
      "https://t.me/news/",
      "https://www.t.me/news/123",
      "https://www.telegram.me/news/5",
      "https://telegram.dog/news",
      "https://t.me:443/news",
      "https://t.me/%6Eews",
      "tg:resolve?domain=news",
      "tg://resolve?domain=news",
      "tg://resolve?domain=news&post=5",
      "tg://resolve?post=5&domain=news&domain=other",
      "tg://resolve/?domain=news",
      // Pairs the query decoder drops do not hide a good "domain".
      "tg://resolve?domain=other;x=1&domain=news",
      "tg://resolve?x=%zz&domain=news",
      "tg://resolve?domain=%zz&domain=news",
      "tg:resolve?domain=n%65ws#top",
      // The query of an https link is never read.
      "https://t.me/news?x=%zz",
  };
  for (const char* f : forms) {
    auto r = parse_reference(f);
    ASSERT_TRUE(r.ok()) << f << ": " << r.error().text();
    EXPECT_EQ(r->kind, Kind::Username) << f;
    EXPECT_EQ(r->name, "news") << f;
  }
}

TEST(ParseReference, Failures) {
  struct Case {
    std::string ref, want;
  } cases[] = {
      // Not links: only "https://" and the exact host names count.
      {"http://t.me/news", "validate domain: unexpected : at 4"},
      {"T.me/news", "validate domain: unexpected . at 1"},
      {"Telegram.me/news", "validate domain: unexpected . at 8"},
      {"www.t.me/news", "validate domain: unexpected . at 3"},
      {"HTTPS://t.me/news", "validate domain: unexpected : at 5"},
      {"TG:resolve?domain=news", "validate domain: unexpected : at 2"},
      // Username form.
      {"", "validate domain: is empty"},
      {"   ", "validate domain: is empty"},
      {"@", "validate domain: is empty"},
      {"@@news", "validate domain: must start with lower letter"},
      {"_news", "validate domain: must start with lower letter"},
      {"news_", "validate domain: must not end with '_'"},
      {"ne__ws", "validate domain: unexpected _ at 3"},
      {std::string(33, 'a'), "validate domain: is too big"},
      {"@" + std::string(33, 'a'), "validate domain: is too big"},
      {"caf\u00e9", "validate domain: unexpected \u00e9 at 3"},
      // Short links.
      {"t.me", R"(unsupported deeplink "https://t.me")"},
      {"t.me/", R"(unsupported deeplink "https://t.me")"},
      {"https://t.me/", R"(unsupported deeplink "https://t.me/")"},
      {"https://t.me//news", R"(unsupported deeplink "https://t.me//news")"},
      {"t.me/joinchat/AbCdEf", R"(unexpected deeplink type "join")"},
      {"t.me/joinchat", R"(should have "invite" query parameter)"},
      {"t.me/joinchat/+", R"(should have "invite" query parameter)"},
      {"t.me/+AbCdEf", R"(unexpected deeplink type "join")"},
      {"t.me/+", R"(should have "invite" query parameter)"},
      {"t.me/%20AbC", R"(unexpected deeplink type "join")"},
      {"t.me/m/slug1", R"(unexpected deeplink type "message")"},
      {"t.me/m", R"(should have "slug" query parameter)"},
      {"https://t.me/_news", "must start with lower letter"},
      {"https://t.me/news_", "must not end with '_'"},
      {"https://t.me/ne__ws/1", "unexpected _ at 3"},
      {"t.me/" + std::string(33, 'a'), "is too big"},
      {"https://example.com/news", R"(invalid domain "https://example.com/news")"},
      {"https://www.example.com/news", R"(invalid domain "https://www.example.com/news")"},
      {"https://T.ME/news", R"(invalid domain "https://T.ME/news")"},
      {"https://www.www.t.me/news", R"(invalid domain "https://www.www.t.me/news")"},
      {"t.mee/news", R"(invalid domain "https://t.mee/news")"},
      {"https://user@evil.example/t.me", R"(invalid domain "https://user@evil.example/t.me")"},
      // tg: links.
      {"tg://resolve", R"(should have "domain" query parameter)"},
      {"tg:resolve", R"(should have "domain" query parameter)"},
      {"tg://resolve?domain=", R"(should have "domain" query parameter)"},
      {"tg://resolve?Domain=news", R"(should have "domain" query parameter)"},
      {"tg://resolve?domain=@news", "validate domain: must start with lower letter"},
      {"tg://resolve?domain=ne__ws", "validate domain: unexpected _ at 3"},
      {"tg://resolve?domain=news+x", "validate domain: unexpected   at 4"},
      {"tg://join?invite=AbC", R"(unexpected deeplink type "join")"},
      {"tg://join", R"(should have "invite" query parameter)"},
      {"tg://message?slug=abc", R"(unexpected deeplink type "message")"},
      {"tg://message", R"(should have "slug" query parameter)"},
      {"tg://user?id=1", R"(unsupported deeplink "tg://user?id=1")"},
      {"tg:", R"(unsupported deeplink "tg://")"},
      {"tg://RESOLVE?domain=news", R"(unsupported deeplink "tg://RESOLVE?domain=news")"},
      // The query decoder drops a pair with ";" or a malformed escape.
      {"tg://resolve?domain=linuxnews;x=1", R"(should have "domain" query parameter)"},
      {"tg:resolve?domain=linuxnews;x=1", R"(should have "domain" query parameter)"},
      {"tg://resolve?domain=%zz", R"(should have "domain" query parameter)"},
      {"tg://resolve?domain=news%2", R"(should have "domain" query parameter)"},
      {"tg://resolve?%zz=news", R"(should have "domain" query parameter)"},
      {"tg://join?invite=Ab;c", R"(should have "invite" query parameter)"},
      {"tg://message?slug=%g0", R"(should have "slug" query parameter)"},
      {"tg://resolve?domain=%40news", "validate domain: must start with lower letter"},
  };
  for (const auto& c : cases) {
    auto r = parse_reference(c.ref);
    // The streamed r->name is evaluated just when the assertion fails, which is when r does hold a
    // value.
    ASSERT_FALSE(r.ok()) << c.ref << " gave " << r->name;
    EXPECT_EQ(r.error().text(), c.want) << c.ref;
  }
}

TEST(ParseReference, UnparsableLinkNamesTheLinkAndTheParserError) {
  struct Case {
    // In the raw strings a backslash is a real character, so a quote or a line break inside the
    // link must appear escaped in the error text.
    std::string ref, prefix;
  } cases[] = {
      {"https://t.me/news bar", R"(invalid URL "https://t.me/news bar": )"},
      {"t.me/a\"b", R"(invalid URL "https://t.me/a\"b": )"},
      {"tg:resolve?domain=a\nb", R"(invalid URL "tg://resolve?domain=a\nb": )"},
      {"https://[::1/news", R"(invalid URL "https://[::1/news": )"},
      // A port is digits; a name there is never taken for the channel.
      {"https://t.me:linuxnews/armboards", R"(invalid URL "https://t.me:linuxnews/armboards": )"},
      {"t.me:linuxnews", R"(invalid URL "https://t.me:linuxnews": )"},
      {"t.me:linuxnews/", R"(invalid URL "https://t.me:linuxnews": )"},
      {"https://t.me:abc/x", R"(invalid URL "https://t.me:abc/x": )"},
      {"https://www.t.me:44a/news", R"(invalid URL "https://www.t.me:44a/news": )"},
      {"https://u@t.me:news", R"(invalid URL "https://u@t.me:news": )"},
      {"https://[::1]:x/news", R"(invalid URL "https://[::1]:x/news": )"},
      {"tg://resolve:news?domain=news", R"(invalid URL "tg://resolve:news?domain=news": )"},
  };
  for (const auto& c : cases) {
    auto r = parse_reference(c.ref);
    ASSERT_FALSE(r.ok()) << c.ref;
    std::string text = r.error().text();
    // substr(0, n) stops at the end of a shorter text, so a message that is cut off fails the
    // comparison instead of throwing.
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
    EXPECT_GT(text.size(), c.prefix.size()) << "the parser's own text follows";
  }
}

// A leading "+" or digit picks the phone form, and the other characters are dropped rather than
// refused: "+1 (555) 000-1111" becomes "15550001111". A lone "+" still parses, with an empty name,
// so a caller has to cope with a phone reference that has no digits.
TEST(ParseReference, PhoneFormKeepsDigitsOnly) {
  struct Case {
    std::string ref, digits;
  } cases[] = {
      {"+1 (555) 000-1111", "15550001111"},
      {"15550001111", "15550001111"},
      {" +44 20 7946 0958 ", "442079460958"},
      {"1news", "1"},  // a digit first means a phone number
      {"+", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_reference(c.ref);
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(r->kind, Kind::Phone) << c.ref;
    EXPECT_EQ(r->name, c.digits) << c.ref;
  }
}

}  // namespace
}  // namespace zof::search
