// The two search endpoints: the JSON search (/search, /zofz) and the line
// search (/zofp), with their parsers and writers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "search/search.h"
#include "web/handler.h"
#include "web/search_service.h"

namespace zof::web {

// ---- JSON search ----

// Time limit in milliseconds: values above 500 count, anything else 5000.
int32_t parseTimeout(std::string_view text);
// Per-channel result limit: 0 or more counts, anything else 100.
int32_t parseSize(std::string_view text);

struct LinkResponse {
  std::vector<search::Message> Messages;
  int32_t Total = 0;
  std::vector<std::string> Errors;
};

// The compact JSON document and its final line feed.
std::string encode_link_response(const LinkResponse& r);

Handler searchHandler(std::shared_ptr<SearchService> svc);

// ---- line search ----

struct SearchRequest {
  std::string Keyword;
  std::string ChannelUsername;
  std::string Encode;
  std::string Page;
};

// Decodes the request JSON into `out` (a fresh record). False on any error:
// bad syntax, an empty document, a top-level value that is not an object or
// null, a field value that is neither a string nor null.
bool decode_search_request(std::string_view json, SearchRequest& out);

// "time\tchannel\tcontent\tid" with the time in UTC and line feeds in the
// content turned into blanks.
std::string ToPgString(const search::Message& m);

// The line search's channel references: split at ",", trimmed, blanks
// dropped, each cut before its first "|".
std::vector<std::string> line_references(std::string_view channel_username);

Handler SearchPgPost(std::shared_ptr<SearchService> svc);

// ---- routes ----

class Router;
// The route table: "/search", "/zofp" and "/zofz", each behind its own gzip
// wrapper.
std::shared_ptr<const Router> make_routes(std::shared_ptr<SearchService> svc);

// ---- shared helpers ----

// Strict decimal integer: optional sign, digits only, within int32.
bool parse_int32(std::string_view s, int32_t& out);
// Removes leading and trailing Unicode white space.
using utf8::trim_space;
// Splits at every `sep`; "" gives one empty entry.
std::vector<std::string_view> split_all(std::string_view s, char sep);

}  // namespace zof::web
