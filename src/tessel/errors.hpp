#pragma once
// The four sentinel errors of the component library. A caller tests an error against a
// sentinel with Is(), which also matches errors that wrap the sentinel ("sentinel: ...").
#include <string_view>

#include "platform/error.hpp"

namespace vost::tessel {

const Error& ErrNilComponent();  // "tessel: nil component"
const Error& ErrNilContext();    // "tessel: nil context"
const Error& ErrNilWriter();     // "tessel: nil writer"
const Error& ErrUnsafeURL();     // "tessel: unsafe URL"

// True when err is the sentinel or wraps it.
bool Is(const Error& err, const Error& sentinel);

}  // namespace vost::tessel
