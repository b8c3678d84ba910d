// The search functions the two endpoints call, behind a small interface so
// the endpoints can be exercised without Telegram. The real one
// (telegramSearch) calls the channel search layer over the process-wide
// Telegram client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "search/search.h"

namespace zof::web {

// One request's searcher: holds the request's ChannelResolver.
class RequestSearcher {
 public:
  virtual ~RequestSearcher() = default;
  virtual boost::asio::awaitable<Result<std::vector<search::Message>>> search(
      Context::Ptr ctx, std::string reference, std::string query, int32_t limit) = 0;
};

class SearchService {
 public:
  virtual ~SearchService() = default;
  // A searcher with a fresh resolver, for one request.
  virtual std::shared_ptr<RequestSearcher> newRequest() = 0;
  // Runs `body` per reference, at most 5 at once; true when the context
  // ended before every task had.
  virtual boost::asio::awaitable<bool> fanOut(Context::Ptr ctx, std::vector<std::string> references,
                                              search::TaskBody body) = 0;
};

}  // namespace zof::web
