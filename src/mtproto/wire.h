// The MTProto core writes and reads its own messages with the TL wire
// primitives of base/wire.h.
#pragma once

#include "base/wire.h"

namespace zof::mtproto {
namespace wire = zof::wire;
}  // namespace zof::mtproto
