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
  EXPECT_TRUE(Is(Render(ctx, &w, &empty).error(), ErrNilComponent()));

  // ComponentFunc: the function, then context, then writer.
  EXPECT_TRUE(Is(empty.Render(nullptr, nullptr).error(), ErrNilComponent()));
  EXPECT_TRUE(Is(link.Render(nullptr, nullptr).error(), ErrNilContext()));
  EXPECT_TRUE(Is(link.Render(ctx, nullptr).error(), ErrNilWriter()));
  EXPECT_EQ(w.str(), "");

  ASSERT_TRUE(Render(ctx, &w, link));
  EXPECT_EQ(w.str(), "<a href=\"/x\">link</a>");
}

TEST(Render, StopsAtFirstErrorAndRendersNothingToString) {
  StringWriter w;
  auto s = Render(Background(), &w, Link("javascript:alert(1)"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUnsafeURL()));
  EXPECT_EQ(w.str(), "<a href=\"");  // nothing taken back, nothing after

  auto page = RenderToString(Background(), Link("vbscript:x"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, R"(tessel: unsafe URL: scheme "vbscript" is not allowed)");
  EXPECT_EQ(RenderToString(Background(), Link("https://ok")).value(), "<a href=\"https://ok\">link</a>");
}

TEST(Render, SentinelsAreDistinct) {
  EXPECT_FALSE(Is(ErrNilContext(), ErrNilWriter()));
  EXPECT_FALSE(Is(Error{"tessel: nil writers"}, ErrNilWriter()));
  EXPECT_TRUE(Is(Error{"tessel: nil writer: detail"}, ErrNilWriter()));
}

}  // namespace
}  // namespace vost::tessel
