// The fast skip run alone over one value or one object's fields, for the
// tests that hold it to the general decoder.
#include "tl/fast_skip.h"

namespace zof::tl {

bool fast_skip_value(const Schema::Impl& s, const TypeRef& t, std::span<const uint8_t> in, size_t depth,
                     size_t max_depth, size_t* consumed) {
  FastSkip fast(s, in.data(), in.data() + in.size(), max_depth);
  if (!fast.value(t, depth)) return false;
  *consumed = static_cast<size_t>(fast.pos() - in.data());
  return true;
}

bool fast_pick(const Schema::Impl& s, const std::vector<uint32_t>& ops, std::span<const uint8_t> in, size_t depth,
               size_t max_depth, const uint8_t** at, size_t n, size_t* consumed) {
  std::fill_n(at, n, nullptr);
  if (ops.empty() || depth >= max_depth) return false;
  FastSkip fast(s, in.data(), in.data() + in.size(), max_depth, at);
  uint32_t words[8];
  if (!fast.run_ops(ops.data(), words, depth)) return false;
  *consumed = static_cast<size_t>(fast.pos() - in.data());
  return true;
}

bool fast_record(const Schema::Impl& s, gen::SkipFn record, std::span<const uint8_t> in, size_t depth,
                 size_t max_depth, const uint8_t** at, size_t* consumed) {
  FastSkip fast(s, in.data(), in.data() + in.size(), max_depth);
  if (!fast.record(record, at, depth)) return false;
  *consumed = static_cast<size_t>(fast.pos() - in.data());
  return true;
}

}  // namespace zof::tl
