// The handler model of the HTTP service: a response object with a header
// map, a status and body writes, the request as a handler sees it, and the
// handler type the router and the gzip wrapper compose.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/context.h"
#include "base/error.h"

namespace zof::web {

namespace http = boost::beast::http;

// What a handler writes to. Header changes made after the status has been
// written (explicitly, or implicitly by the first body write) do not reach
// the client.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::fields& header() = 0;
  // Sets the status code; only the first call counts.
  virtual void write_header(int status) = 0;
  // Writes body bytes; the status becomes 200 if none was set. Returns the
  // number of bytes taken and the error, if any.
  virtual std::pair<size_t, Error> write(std::string_view data) = 0;
  // The same for bytes the caller gives up: a writer that keeps the body
  // may take them over instead of copying them.
  virtual std::pair<size_t, Error> write_owned(std::string&& data) { return write(std::string_view(data)); }
};

struct Request {
  std::string method;
  std::string target;      // as sent
  std::string path;        // percent-decoded path
  std::string raw_query;   // after the first "?", not decoded
  http::fields headers;
  std::string body;
  Error body_error;        // set when the body could not be read whole
  // Ends when the client goes away and when the handler has returned.
  Context::Ptr ctx;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", the
// status, and writes the message and a line feed.
void http_error(ResponseWriter& w, std::string_view message, int status);

}  // namespace zof::web
