#include "web/server.h"

#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "base/async.h"
#include "base/log.h"
#include "search/search.h"
#include "web/endpoints.h"
#include "web/gzip.h"
#include "web/http_server.h"

namespace zof::web {

namespace asio = boost::asio;

namespace {

class TelegramSearcher : public RequestSearcher {
 public:
  explicit TelegramSearcher(mtproto::Api& api) : resolver_(api) {}
  asio::awaitable<Result<std::vector<search::Message>>> search(Context::Ptr ctx, std::string reference,
                                                               SharedText query, int32_t limit) override {
    co_return co_await search::searchMessageInChannel(std::move(ctx), resolver_, std::move(reference),
                                                      std::move(query), limit);
  }

 private:
  search::ChannelResolver resolver_;
};

class TelegramSearch : public SearchService {
 public:
  explicit TelegramSearch(mtproto::Api& api) : api_(api) {}
  std::shared_ptr<RequestSearcher> new_request() override { return std::make_shared<TelegramSearcher>(api_); }

 private:
  // Held by reference, so the client must outlive this service and the searchers it makes.
  mtproto::Api& api_;
};

}  // namespace

void startWeb(asio::any_io_executor ex, mtproto::Api& telegram, const std::optional<asio::ip::address>& host,
              size_t body_budget_bytes) {
  auto router = make_routes(std::make_shared<TelegramSearch>(telegram));
  const char* env = std::getenv("ZOF_PORT");
  const std::string port = env && *env ? env : "7856";
  log_line("Server running on :" + port);
  // Every connection holds a descriptor: take all the system lets us have,
  // so that a crowd of idle clients does not lock the others out.
  raise_descriptor_limit();
  auto acc = listen_all(ex, port, host);
  if (!acc.ok()) fatal(acc.error().text());
  ServerLimits limits;
  limits.body_budget = std::make_shared<BodyBudget>(body_budget_bytes);
  asio::co_spawn(ex, accept_loop(*acc, router, limits), [](const std::exception_ptr& e, Error err) {
    // The service ends with its listener, as with an accept error.
    if (e) err = escaped_error("http: accept loop", e);
    fatal(err.text());
  });
}

}  // namespace zof::web
