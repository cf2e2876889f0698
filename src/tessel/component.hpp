#pragma once
// Components: a function of (context, writer) that writes one piece of a page in
// document order and stops at the first error. Pages are rendered into memory first so
// that a failed render sends nothing.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "tessel/errors.hpp"

namespace vost::tessel {

// Request-scoped values for rendering. Rendering only requires that one is present.
struct Context {
  std::stop_token stop;
};

// A context for rendering outside any request.
const Context* Background();

// A byte sink. Write reports how many bytes it took; fewer than offered is a short write.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// Collects everything written in memory.
class StringWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    buffer_.append(bytes);
    return bytes.size();
  }
  const std::string& str() const { return buffer_; }
  std::string take() { return std::move(buffer_); }

 private:
  std::string buffer_;
};

class Component {
 public:
  virtual ~Component() = default;
  virtual Status Render(const Context* ctx, Writer* w) const = 0;
};

// A plain function adapted to Component; templates return one of these, closing over
// their view record. An empty function counts as an absent component.
class ComponentFunc final : public Component {
 public:
  using Fn = std::function<Status(const Context*, Writer*)>;
  ComponentFunc() = default;
  ComponentFunc(Fn fn) : fn_(std::move(fn)) {}  // NOLINT: implicit by design
  // Checks the function, then the context, then the writer.
  Status Render(const Context* ctx, Writer* w) const override;
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// Checks the context, then the writer, then the component, and renders it.
Status Render(const Context* ctx, Writer* w, const Component* c);
inline Status Render(const Context* ctx, Writer* w, const Component& c) { return Render(ctx, w, &c); }

// Renders the whole component into memory; nothing is returned unless it succeeded.
Result<std::string> RenderToString(const Context* ctx, const Component& c);

}  // namespace vost::tessel
