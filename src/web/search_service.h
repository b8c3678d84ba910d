// The seam between the endpoints and Telegram: what searches one channel.
// The endpoints run the channel fan-out themselves (search::fanOutChannels)
// and call a per-request searcher once per channel reference; the real one
// (in server.cpp) searches over the process-wide Telegram client, tests give
// a stub.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/shared_text.h"
#include "search/search.h"

namespace zof::web {

// One request's searcher: holds the request's ChannelResolver, shared by
// the request's channel tasks.
class RequestSearcher {
 public:
  virtual ~RequestSearcher() = default;
  virtual boost::asio::awaitable<Result<std::vector<search::Message>>> search(
      Context::Ptr ctx, std::string reference, SharedText query, int32_t limit) = 0;
};

class SearchService {
 public:
  virtual ~SearchService() = default;
  // A searcher with a fresh resolver, for one request.
  virtual std::shared_ptr<RequestSearcher> new_request() = 0;
};

}  // namespace zof::web
