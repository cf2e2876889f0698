#pragma once
// The four fixed errors of the component library. Callers decide by kind: a refused URL is
// the library's one refusal of kind invalid; an absent context, writer or component is a
// caller fault of kind other. The texts say which for people reading them.
#include "platform/error.hpp"

namespace vost::tessel {

const Error& ErrNilComponent();  // "tessel: nil component"
const Error& ErrNilContext();    // "tessel: nil context"
const Error& ErrNilWriter();     // "tessel: nil writer"
const Error& ErrUnsafeURL();     // "tessel: unsafe URL"

}  // namespace vost::tessel
