/*
 * Tests the template compiler. generate() wraps a body in an include line and a one-parameter
 * component and passes it to tesselgen::Generate. Each case then checks either the C++ text it
 * emits or the exact error it returns. Emitted code is checked by substring search in the header
 * and the source, so only the spelled-out fragments are fixed. Refusal cases confirm that each
 * error carries the file name and line. They also confirm that any construct which could write an
 * unescaped value, run arbitrary C++, or leave the HTML context ambiguous is rejected before
 * output is produced.
 */
#include <gtest/gtest.h>

#include <string>

#include "gen.hpp"

namespace {

// The body always begins on the third line of the synthetic file, after the include and component
// lines, so single-line bodies report errors as page.tessel:3.
tesselgen::Generated generate(const std::string& body) {
  const std::string text = "{{include \"ui/views.hpp\"}}\n{{component Page(const View& v)}}\n" + body + "\n{{end}}\n";
  // The options give the namespace for the generated code and the header that the generated source
  // is expected to include.
  return tesselgen::Generate({{"page.tessel", text}}, {"vost::ui", "ui/page.hpp"});
}

TEST(Tesselgen, GeneratesWritersForEachContext) {
  auto g = generate(
      "<title>{{rcdata v.Title}}</title>\n"
      "<a href=\"{{url v.Link}}\" title=\"{{attr v.Hint}}\">{{text v.Name}}</a>\n"
      "<ul>\n"
      "  {{for item : v.Items}}\n"
      "  <li{{if item.Current}} aria-current=\"page\"{{end}}>{{text item.Label}}</li>\n"
      "  {{end}}\n"
      "</ul>\n"
      "{{if v.Flag}}\n<p>yes</p>\n{{else if v.Other}}\n<p>other</p>\n{{else}}\n<p>no</p>\n{{end}}\n"
      "{{call Footer(v)}}");
  // When ok is false, the output must not be relied on; the error text is printed instead.
  ASSERT_TRUE(g.ok) << g.error;
  const std::string& cpp = g.output.source;
  // The header declares each component as a function returning a ComponentFunc and repeats the
  // template's include, so parameter types such as View resolve.
  EXPECT_NE(g.output.header.find("::vost::tessel::ComponentFunc Page(const View& v);"), std::string::npos);
  EXPECT_NE(g.output.header.find("#include \"ui/views.hpp\""), std::string::npos);
  EXPECT_NE(cpp.find("#include \"ui/page.hpp\""), std::string::npos);
  // Each value directive maps to its own writer and wraps the expression in Untrusted, so the
  // directive alone picks the escaping. Control directives become plain C++ blocks, and a called
  // component renders through the same context and writer.
  for (const char* expected :
       {"WriteRCDATA(tessel_w_, ::vost::tessel::Untrusted(v.Title))",
        "WriteURL(tessel_w_, ::vost::tessel::Untrusted(v.Link))",
        "WriteAttr(tessel_w_, ::vost::tessel::Untrusted(v.Hint))",
        "WriteText(tessel_w_, ::vost::tessel::Untrusted(v.Name))",
        "for (const auto& item : v.Items) {", "if (item.Current) {", "} else if (v.Other) {", "} else {",
        "Render(tessel_ctx_, tessel_w_, Footer(v))",
        // A directive alone on its line takes the line: no blank lines are left behind.
        "\"<ul>\\n\"); !tessel_s_", "WriteString(tessel_w_, \"  <li\")",
        "WriteString(tessel_w_, \"<p>yes</p>\\n\")"}) {
    EXPECT_NE(cpp.find(expected), std::string::npos) << expected << "\n" << cpp;
  }
}

// Every body here would let a value reach the page unescaped, inject C++ into the generated
// function, or place a directive where its writer's escaping does not fit. Attribute names are
// matched case-insensitively and reported in lower case, as the SrcDoc and XLink:Href cases show.
TEST(Tesselgen, RefusesTemplatesThatCouldEmitUnescapedText) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"<p>{{raw v.Html}}</p>", "unknown directive \"raw\""},
      {"<p>{{text (WriteString(w, \"<b>\"), v.X)}}</p>", "name \"WriteString\" is reserved"},
      {"<p>{{text tessel_w_}}</p>", "is reserved"},
      {"<p>{{text TrustedHTML(v.X)}}</p>", "name \"TrustedHTML\" is reserved"},
      {"<p>{{text ::vost::tessel::TrustedHTML(v.X)}}</p>", "operator \"::\" is not allowed"},
      {"<p>{{text v.X = \"<b>\"}}</p>", "character '=' is not allowed"},
      {"<p>{{text v.X; return {}}}</p>", "character ';' is not allowed"},
      {"<p>{{text reinterpret_cast<int>(v)}}</p>", "\"reinterpret_cast\" is not allowed"},
      {"<p>{{text [&]{ return v.X; }()}}</p>", "is not allowed"},
      {"<p>{{text }}</p>", "empty expression"},
      {"<a href=\"{{attr v.Link}}\">x</a>", "URL attribute \"href\" needs {{url}}"},
      {"<iframe srcdoc=\"{{attr v.Page}}\"></iframe>", "attribute \"srcdoc\" may not hold a dynamic value"},
      {"<iframe SrcDoc=\"{{url v.Page}}\"></iframe>", "attribute \"srcdoc\" may not hold a dynamic value"},
      {"<svg><use xlink:href=\"{{attr v.Ref}}\"/></svg>", "URL attribute \"xlink:href\" needs {{url}}"},
      {"<svg><a XLink:Href=\"{{attr v.Ref}}\">x</a></svg>", "URL attribute \"xlink:href\" needs {{url}}"},
      {"<form action=\"{{text v.Link}}\">", "{{text}} must stand in element content"},
      {"<p class=\"{{url v.Link}}\">x</p>", "{{url}} must stand inside a double-quoted URL attribute value"},
      {"<p {{text v.X}}>x</p>", "{{text}} must stand in element content"},
      {"<p title={{attr v.X}}>x</p>", "{{attr}} must stand inside a double-quoted attribute value"},
      {"<p title='{{attr v.X}}'>x</p>", "{{attr}} must stand inside a double-quoted attribute value"},
      {"<title>{{text v.X}}</title>", "{{text}} must stand in element content"},
      {"<p>{{rcdata v.X}}</p>", "{{rcdata}} must stand inside a title or textarea element"},
      {"<script>{{text v.X}}</script>", "{{text}} must stand in element content"},
      {"<script>alert(1)</script>", "inline script content is not allowed"},
      {"<style>p{}</style>", "inline style content is not allowed"},
      {"<button onclick=\"go()\">x</button>", "inline event handler attribute \"onclick\" is not allowed"},
      {"<p style=\"color:red\">x</p>", "style attributes are not allowed"},
      {"<!-- {{text v.X}} -->", "{{text}} must stand in element content"},
      {"{{if v.A}}<p class=\"{{end}}\">", "must end in the same HTML context it began in"},
      {"{{if v.A}}<p class=\"{{else}}<p>{{end}}", "a branch must end in the same HTML context"},
      {"{{else}}", "{{else}} without {{if}}"},
  };
  for (const auto& c : cases) {
    auto g = generate(c.body);
    ASSERT_FALSE(g.ok) << c.body;
    EXPECT_NE(g.error.find(c.error), std::string::npos) << c.body << " -> " << g.error;
    // This holds for every case because each body sits on the third line, and it proves errors
    // name their file and position.
    EXPECT_TRUE(g.error.starts_with("page.tessel:3: ")) << g.error;
  }
}

// These texts are passed whole, without generate()'s wrapper, so positions count from each text's
// first line. A component left open is reported on the line after the final newline.
TEST(Tesselgen, RefusesMalformedFiles) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"<p>stray</p>", "page.tessel:1: text outside a component"},
      {"{{component A(const V& v)}}\n<p>x</p>\n", "page.tessel:3: component \"A\" is not closed"},
      {"{{component A(const V& v)}}{{end}}\n{{component A(const V& v)}}{{end}}", "page.tessel:2: component \"A\" is defined twice"},
      {"{{component A(const V& v)}}\n<p>{{text v.X</p>\n{{end}}", "page.tessel:2: unclosed {{"},
      {"{{text v.X}}", "page.tessel:1: {{text}} outside a component"},
      {"{{include <x.hpp>}}", "page.tessel:1: {{include}} takes a quoted header path"},
      {"{{component A(v)}}{{end}}", "page.tessel:1: parameter \"v\" is not \"const Type& name\""},
      {"{{component A(const V& tessel_w_)}}{{end}}", "page.tessel:1: name \"tessel_w_\" is reserved"},
      {"{{component A(const V& v)}}\n{{for x :: v.Items}}{{end}}\n{{end}}", "page.tessel:2: {{for}} takes"},
      {"{{component A(const V& v)}}\n<p class=\"x\n{{end}}", "page.tessel:3: component \"A\" ends inside a tag or element"},
  };
  for (const auto& c : cases) {
    // Empty options are enough because every case fails before any output would be written.
    auto g = tesselgen::Generate({{"page.tessel", c.text}}, {});
    ASSERT_FALSE(g.ok) << c.text;
    EXPECT_NE(g.error.find(c.error), std::string::npos) << c.text << " -> " << g.error;
  }
}

}  // namespace
