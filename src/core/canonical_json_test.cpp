/*
 * Pins the canonical text byte for byte and checks how the reader handles depth, syntax errors and
 * repeated names. The text cases go through round_trip, which parses and writes back. The cases
 * for doubles and for very deep values call the writer directly, so the reader's depth limit does
 * not get in their way. nested builds input of an exact depth for the cases around kMaxJsonDepth.
 */
#include "core/canonical_json.h"

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace velmora {
namespace {

// A text that fails to parse is recorded as a failure and yields an empty string, so the caller's
// comparison still runs and the remaining cases are not cut short.
std::string round_trip(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? canonical_json(*parsed) : std::string();
}

TEST(CanonicalJson, PinsTheTextForm) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  // Several pairs straddle the points where the writer switches to an exponent. 1e15 has the
  // single digit 1 and point 16, so 15 zeros and ".0" follow; 1e16 has point 17 and keeps its
  // exponent. At the small end 0.00001 has point -4 and gets four zeros after "0.", while 0.000001
  // has point -5 and becomes 1e-6.
  const Case cases[] = {
      // numbers: integers plain, fractions shortest, a fraction part kept
      {"100", "100"},
      {"100.0", "100.0"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"0.1", "0.1"},
      {"1.5", "1.5"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"1e2", "100.0"},
      {"123456789012345.6", "123456789012345.6"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1.25e21", "1.25e21"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"9999999.999", "9999999.999"},
      // strings: only what JSON requires is escaped, control characters in lower-case hex
      {R"("a\"b\\c")", R"("a\"b\\c")"},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u0001\u001F")", R"("\u0001\u001f")"},
      {R"("\/é\u00e8€😀")", "\"/é\u00e8€😀\""},
      {R"("\u007f")", "\"\x7f\""},
      // structure: no whitespace, members in byte order, nested objects sorted too
      {R"({ "b": 1, "a": [ true, false, null ], "c": {"z": {}, "y": []} })",
       R"({"a":[true,false,null],"b":1,"c":{"y":[],"z":{}}})"},
      {R"({"é":1,"z":2,"Z":3,"_":4,"a":5})", R"({"Z":3,"_":4,"a":5,"z":2,"é":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.canonical) << c.input;
}

TEST(CanonicalJson, IsAFixedPointAndDigestsAreStable) {
  // The members are out of order here, so the first pass has to rewrite the text: the keys come
  // out as n, title, w, x. The 2.0 must keep its fraction and the NUL character must survive
  // inside the string.
  const char* text = R"({"title":"Lezione 1","w":280,"x":-12.5,"n":{"k":[1,2.0,"\u0000"]}})";
  const std::string once = round_trip(text);
  EXPECT_EQ(round_trip(once), once);
  EXPECT_EQ(sha256_hex(round_trip(text)), sha256_hex(once));
  // Member order in the input does not matter.
  EXPECT_EQ(round_trip(R"({"w":280,"n":{"k":[1,2.0,"\u0000"]},"x":-12.5,"title":"Lezione 1"})"), once);
}

TEST(CanonicalJson, ShortestFormReadsBackExactly) {
  // The list includes the smallest subnormal and the largest finite double. 9007199254740993 is
  // 2^53 + 1, which no double holds, so the literal is already 9007199254740992 when the writer
  // gets it.
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308, 123.456, 9007199254740993.0}) {
    std::string text;
    append_json_double(text, v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(CanonicalJson, WritesVeryDeepValuesWithoutRecursion) {
  // Values built in memory are not bounded by the reader's depth limit; writing one back must
  // not exhaust the stack either.
  constexpr int kDepth = 200000;
  Json value = Json::array();
  Json* innermost = &value;
  // Counting starts at 1 because value is itself the first array; the total of 200000 matches the
  // brackets in the expected text.
  for (int i = 1; i < kDepth; ++i) {
    innermost->push_back(Json::array());
    // Each array receives its one element before the walk moves into it, so no later push_back can
    // reallocate the storage innermost points into.
    innermost = &innermost->back();
  }
  innermost->push_back(1);
  std::string text(kDepth, '[');
  text += "1";
  text.append(kDepth, ']');
  EXPECT_EQ(canonical_json(value), text);
}

// Even levels are arrays and odd levels are objects: depth 3 gives [{"k":[1]}]. The closing loop
// runs backwards so that each bracket meets its own kind.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

TEST(ParseJson, RefusesNestingBeyondTheLimitBeforeReadingIt) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  // The sibling case reaches 1 + 999 = 1000 twice, which passes only if closing brackets lower the
  // depth again. In the escaped-backslash case the string ends before the nested part, so the
  // depth is 1 + 1000 and the text is refused.
  const Case cases[] = {
      {"arrays and objects at the limit", nested(kMaxJsonDepth), false},
      {"one level more", nested(kMaxJsonDepth + 1), true},
      {"a hundred thousand levels", nested(100000), true},
      {"deep only in one member", "{\"a\":1,\"b\":" + nested(kMaxJsonDepth) + ",\"c\":" + nested(kMaxJsonDepth + 1) + "}",
       true},
      {"many siblings at the limit", "[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]", false},
      {"brackets inside strings do not nest", "[\"" + std::string(5000, '[') + "\"]", false},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(5000, '{') + "\"]", false},
      {"an escaped backslash does end it", "[\"\\\\\"," + nested(kMaxJsonDepth) + "]", true},
      {"unclosed brackets of broken text", std::string(kMaxJsonDepth + 1, '['), true},
      {"10 MB of brackets", std::string(10 * 1024 * 1024, '['), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nested_too_deep(c.text), c.refused) << c.name;
    const auto parsed = parse_json(c.text);
    if (c.refused) {
      ASSERT_FALSE(parsed.ok()) << c.name;
      // The unclosed texts are syntax errors as well, so getting this exact message shows that the
      // depth check ran before the parser.
      EXPECT_EQ(parsed.error().text(), kJsonTooDeep) << c.name;
      EXPECT_FALSE(parse_json(c.text, DuplicateKeys::kRefuse).ok()) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a parsed value, where its assert would fire.
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().text();
    }
  }
  // A value read at the limit is copied and compared like any other.
  const Json deepest = parse_json(nested(kMaxJsonDepth)).value();
  const Json copy = deepest;
  EXPECT_EQ(copy, deepest);
  // nested writes no whitespace and one key per object, so the library's compact dump must equal
  // the input.
  EXPECT_EQ(copy.dump(), nested(kMaxJsonDepth));
}

TEST(ParseJson, ReportsSyntaxErrorsAndOptionallyRefusesRepeatedNames) {
  EXPECT_FALSE(parse_json("{").ok());
  EXPECT_FALSE(parse_json("[1,]").ok());
  EXPECT_FALSE(parse_json("\"\xff\"").ok()) << "invalid UTF-8 must be refused";
  EXPECT_FALSE(parse_json("").ok());

  // The repeat sits in the inner object, so names have to be tracked for each open object and not
  // just for the outermost one.
  const char* repeated = R"({"a":{"b":1,"b":2}})";
  ASSERT_TRUE(parse_json(repeated).ok());
  auto refused = parse_json(repeated, DuplicateKeys::kRefuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "nome di membro duplicato: b");
  // The same name in different objects is not a repeat.
  EXPECT_TRUE(parse_json(R"({"a":{"b":1},"c":{"b":2},"b":3})", DuplicateKeys::kRefuse).ok());
}

}  // namespace
}  // namespace velmora
