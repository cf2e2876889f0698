/*
 * Provides the fixed library errors as function-local statics built once on first use, a static
 * Background context, and the Render entry points. The entry points check their arguments in the
 * order the header states before delegating.
 */
#include "tessel/component.hpp"

namespace vost::tessel {

const Error& ErrNilComponent() {
  static const Error e{"tessel: nil component", ErrorKind::other};
  return e;
}
const Error& ErrNilContext() {
  static const Error e{"tessel: nil context", ErrorKind::other};
  return e;
}
const Error& ErrNilWriter() {
  static const Error e{"tessel: nil writer", ErrorKind::other};
  return e;
}
const Error& ErrUnsafeURL() {
  static const Error e{"tessel: unsafe URL", ErrorKind::invalid};
  return e;
}

const Context* Background() {
  static const Context ctx{};
  return &ctx;
}

// An empty function is reported before a null context or writer.
Status ComponentFunc::Render(const Context* ctx, Writer* w) const {
  if (!fn_) return fail(ErrNilComponent());
  if (ctx == nullptr) return fail(ErrNilContext());
  if (w == nullptr) return fail(ErrNilWriter());
  return fn_(ctx, w);
}

Status Render(const Context* ctx, Writer* w, const Component* c) {
  if (ctx == nullptr) return fail(ErrNilContext());
  if (w == nullptr) return fail(ErrNilWriter());
  if (c == nullptr) return fail(ErrNilComponent());
  return c->Render(ctx, w);
}

Result<std::string> RenderToString(const Context* ctx, const Component& c) {
  StringWriter buffer;
  // On failure the buffer is dropped, so no partial output is returned.
  if (auto s = Render(ctx, &buffer, &c); !s) return std::unexpected(s.error());
  return buffer.take();
}

}  // namespace vost::tessel
