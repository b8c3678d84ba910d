// The service's query-string decoder, under the names the web layer uses.
#pragma once

#include "base/query.h"

namespace zof::web {

using query::first_value;
using query::parse_query;
using query::QueryValues;
using query::unescape;

}  // namespace zof::web
