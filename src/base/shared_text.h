// Text that shares the buffer it lives in. Many short texts read out of one
// big buffer (the messages of a search answer) can each hold a view into it
// and keep it alive, instead of one allocated copy apiece. A text made from a
// std::string owns a copy of its own. Copies share the same bytes; the bytes
// never change once made.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zof {

class SharedText {
 public:
  SharedText() = default;
  // A text of its own (one allocation; none when `s` is empty).
  SharedText(std::string s) {  // NOLINT(google-explicit-constructor): used like a string
    if (s.empty()) return;
    auto own = std::make_shared<const std::string>(std::move(s));
    view_ = *own;
    owner_ = std::move(own);
  }
  SharedText(const char* s) : SharedText(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  // `view` lies inside what `owner` keeps alive.
  SharedText(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view_); }

  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::string_view::const_iterator begin() const { return view_.begin(); }
  std::string_view::const_iterator end() const { return view_.end(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view_ == b.view_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace zof
