// An API call as it arrives in a content message: unwrapped from
// invokeWithoutUpdates, invokeWithLayer, invokeAfterMsg and initConnection
// (any nesting), decoded, and made ready for the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "fake_telegram.h"
#include "internal.h"

namespace zof::fake {

struct Query {
  Call call;                     // method, request and wrappers (dc left 0)
  bool recorded = true;          // false: refused before its method was known
  nlohmann::json params;         // the call's fields for the record
  nlohmann::json init;           // initConnection's fields and the layer; null when none
  std::optional<Answer> refusal; // set when the call is not run: the error to answer
};

Query unwrap_query(std::span<const uint8_t> body);

}  // namespace zof::fake
