// A reply as the server sends it: the buffered response object a handler
// writes to, and the bytes of its head and body as they go on the wire
// (the handler's headers sorted, Date, Content-Length, a sniffed
// Content-Type, Connection).
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>

#include "base/error.h"
#include "web/handler.h"

namespace zof::web {

// The response a connection hands to its handler: headers, status and body
// are kept until the handler returns, then sent in one piece with a
// Content-Length.
class BufferedResponse : public ResponseWriter {
 public:
  http::fields& header() override { return header_; }
  void write_header(int status) override;
  std::pair<size_t, Error> write(std::string_view data) override;
  // The first write of a body takes the bytes over (a whole JSON document,
  // say) rather than copying them.
  std::pair<size_t, Error> write_owned(std::string&& data) override;

  // The status once the handler is done (200 when it set none).
  int status() const { return status_ == 0 ? 200 : status_; }
  // The headers as they stood when the status was written.
  const http::fields& sent_header() const { return status_ == 0 ? header_ : sent_; }
  const std::string& body() const { return body_; }

 private:
  http::fields header_;
  http::fields sent_;
  int status_ = 0;
  std::string body_;
};

// The reply as it goes on the wire, written by Beast's serializer. Its body
// refers to the BufferedResponse's.
using Reply = http::response<http::span_body<const char>>;

// Builds the reply every answer of the server goes out as, the server's own
// 400/431 refusals included: the handler's headers sorted by name, then
// Date, Content-Length (a HEAD reply gets the GET's length and no body), a
// sniffed Content-Type when the handler declared none and set no
// Content-Encoding, and Connection when the connection closes or an
// HTTP/1.0 one stays open. The status line is always HTTP/1.1.
Reply build_reply(const BufferedResponse& w, bool head_request, int version, bool keep_alive, std::string_view date);

// The head of a reply as it goes on the wire, byte for byte what Beast's
// serializer writes: the status line, each field as "Name: value" in order,
// and the blank line.
std::string serialize_head(const Reply& reply);

// The head of build_reply's reply as serialize_head writes it, up to and
// including the blank line.
std::string response_head(const BufferedResponse& w, bool head_request, int version, bool keep_alive,
                         std::string_view date);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time.
std::string http_date();

}  // namespace zof::web
