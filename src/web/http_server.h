// The HTTP/1.1 server under the routes, by job: the reply (web/reply.h),
// one connection's serve loop and the router (web/connection.h), and the
// listener with its accept loop (web/listener.h), which keeps its
// connections in a table under the descriptor budget
// (web/connection_table.h).
#pragma once

#include "web/connection.h"
#include "web/connection_table.h"
#include "web/listener.h"
#include "web/reply.h"
