#include <gtest/gtest.h>

#include "tessel/component.hpp"
#include "tessel/write.hpp"

namespace vost::tessel {
namespace {

// A component that writes through the writers and stops at the first refusal.
ComponentFunc Link(std::string href) {
  return ComponentFunc([href](const Context*, Writer* w) -> Status {
    if (auto s = WriteString(w, "<a href=\""); !s) return s;
    if (auto s = WriteURL(w, href); !s) return s;
    return WriteString(w, "\">link</a>");
  });
}

TEST(Render, EntryPointCheckOrders) {
  StringWriter w;
  const Context* ctx = Background();
  const ComponentFunc link = Link("/x");
  const ComponentFunc empty;

  // Render: context, then writer, then component.
  EXPECT_EQ(Render(nullptr, nullptr, nullptr).error().message, "tessel: nil context");
  EXPECT_EQ(Render(ctx, nullptr, nullptr).error().message, "tessel: nil writer");
  EXPECT_EQ(Render(ctx, &w, nullptr).error().message, "tessel: nil component");
  EXPECT_EQ(Render(ctx, &w, &empty).error().message, "tessel: nil component");

  // ComponentFunc: the function, then context, then writer.
  EXPECT_EQ(empty.Render(nullptr, nullptr).error().message, "tessel: nil component");
  EXPECT_EQ(link.Render(nullptr, nullptr).error().message, "tessel: nil context");
  EXPECT_EQ(link.Render(ctx, nullptr).error().message, "tessel: nil writer");
  EXPECT_EQ(w.str(), "");

  ASSERT_TRUE(Render(ctx, &w, link));
  EXPECT_EQ(w.str(), "<a href=\"/x\">link</a>");
}

TEST(Render, StopsAtFirstErrorAndRendersNothingToString) {
  StringWriter w;
  auto s = Render(Background(), &w, Link("javascript:alert(1)"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::invalid));
  EXPECT_EQ(w.str(), "<a href=\"");  // nothing taken back, nothing after

  auto page = RenderToString(Background(), Link("vbscript:x"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, R"(tessel: unsafe URL: scheme "vbscript" is not allowed)");
  EXPECT_EQ(RenderToString(Background(), Link("https://ok")).value(), "<a href=\"https://ok\">link</a>");
}

// Callers tell a refused URL from a caller fault by kind alone.
TEST(Render, KindsSeparateRefusalsFromCallerFaults) {
  for (const Error* e : {&ErrNilComponent(), &ErrNilContext(), &ErrNilWriter()}) {
    EXPECT_TRUE(e->is(ErrorKind::other)) << e->message;
  }
  EXPECT_TRUE(ErrUnsafeURL().is(ErrorKind::invalid));
  StringWriter w;
  EXPECT_TRUE(Render(Background(), &w, nullptr).error().is(ErrorKind::other));
  EXPECT_TRUE(Render(Background(), &w, Link("data:x")).error().is(ErrorKind::invalid));
}

}  // namespace
}  // namespace vost::tessel
