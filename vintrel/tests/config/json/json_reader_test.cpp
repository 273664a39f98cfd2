#include <gtest/gtest.h>

#include <string>

#include "config/json/config.h"

namespace vintrel::config::json {
namespace {

std::string error_of(std::string_view text) {
    auto r = parse_json_config(text);
    if (r) return "<parsed>";
    return r.error().message;
}

constexpr std::string_view kPrefix = "deserialize json config failed: ";

// Every document that must not read, with the exact message after the common prefix.
TEST(JsonConfigReader, BadDocumentsNameTheFirstProblem) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // Syntax, as the parser words it.
        {"",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
         "a literal at line 1 column 1"},
        {" \n\t ",
         "syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal at line 2 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"log": {"level": "debug",}})",
         "syntax error while parsing object key - unexpected '}'; expected string literal at "
         "line 1 column 27"},
        {R"({"log" {}})",
         "syntax error while parsing object separator - unexpected '{'; expected ':' at line 1 "
         "column 8"},
        {"{log: 1}",
         "syntax error while parsing object key - invalid literal; expected string literal at "
         "line 1 column 2"},
        {R"({"inbounds": [)",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal at line 1 column 15"},
        {R"({"inbounds": [{"protocol": "http", "port": 01}]})",
         "syntax error while parsing object - unexpected number literal; expected '}' at line 1 "
         "column 46"},
        // Root value.
        {R"("config")", "invalid type: string, expected struct Config at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{}}", "trailing characters at line 1 column 3"},
        // Required keys, null for them, repeated keys.
        {R"({"inbounds": [{"tag": "a"}]})", "missing field `protocol` at line 1 column 26"},
        {R"({"outbounds": [{"protocol": null}]})",
         "invalid type: null, expected a string at line 1 column 29"},
        {R"({"router": {"rules": [{"ip": ["10.0.0.0/8"]}]}})",
         "missing field `target` at line 1 column 44"},
        {R"({"log": {}, "log": {}})", "duplicate field `log` at line 1 column 20"},
        {R"({"outbounds": [{"protocol": "direct", "tag": null, "tag": "x"}]})",
         "duplicate field `tag` at line 1 column 59"},
        // Numbers: integers of the key's width only.
        {R"({"inbounds": [{"protocol": "http", "port": 8080.0}]})",
         "invalid type: floating point `8080.0`, expected u16 at line 1 column 44"},
        {R"({"inbounds": [{"protocol": "http", "port": 8e3}]})",
         "invalid type: floating point `8e3`, expected u16 at line 1 column 44"},
        {R"({"inbounds": [{"protocol": "http", "port": "8080"}]})",
         "invalid type: string, expected u16 at line 1 column 44"},
        {R"({"inbounds": [{"protocol": "http", "port": -1}]})",
         "invalid value: integer `-1`, expected u16 at line 1 column 44"},
        {R"({"inbounds": [{"protocol": "http", "port": -0}]})",
         "invalid value: integer `-0`, expected u16 at line 1 column 44"},
        {R"({"inbounds": [{"protocol": "http", "port": 65536}]})",
         "invalid value: integer `65536`, expected u16 at line 1 column 44"},
        {R"({"inbounds": [{"protocol": "http", "port": 99999999999999999999}]})",
         "invalid value: integer `99999999999999999999`, expected u16 at line 1 column 44"},
        // Other value types.
        {R"({"dns": {"servers": "1.1.1.1"}})",
         "invalid type: string, expected a sequence at line 1 column 21"},
        {R"({"dns": {"hosts": {"a.test": "1.2.3.4"}}})",
         "invalid type: string, expected a sequence at line 1 column 30"},
        {R"({"dns": {"hosts": ["a"]}})",
         "invalid type: sequence, expected a map at line 1 column 19"},
        {R"({"router": {"domainResolve": "true"}})",
         "invalid type: string, expected a boolean at line 1 column 30"},
        {R"({"router": {"domainResolve": 1}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 30"},
        {R"({"router": {"rules": [{"target": "t", "ip": [1]}]}})",
         "invalid type: integer `1`, expected a string at line 1 column 46"},
        {R"({"log": 5})", "invalid type: integer `5`, expected struct Log at line 1 column 9"},
        {R"({"log": true})",
         "invalid type: boolean `true`, expected struct Log at line 1 column 9"},
        // The array form of a record.
        {R"({"log": ["debug"]})",
         "invalid length 1, expected struct Log with 2 elements at line 1 column 17"},
        {R"({"log": ["debug", "console", "x"]})", "trailing characters at line 1 column 30"},
        // The first problem wins, even when the text breaks off later.
        {R"({"log": 5, "inbounds": [)",
         "invalid type: integer `5`, expected struct Log at line 1 column 9"},
        {R"({"log": {"level": "info"}, "inbounds": [{"tag": "x", )",
         "syntax error while parsing object key - unexpected end of input; expected string "
         "literal at line 1 column 54"},
        // Positions count lines.
        {"{\n  \"log\": {\n    \"level\": 3\n  }\n}",
         "invalid type: integer `3`, expected a string at line 3 column 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of(c.text), std::string(kPrefix) + c.error);
    }
}

TEST(JsonConfigReader, GoodDocuments) {
    struct Case {
        std::string text;
        Config expected;
    };
    const Case cases[] = {
        {"{}", {}},
        {" \r\n\t{ } \n", {}},
        // null is the same as absent; unrecognised keys (also ones differing in case only) are
        // skipped whatever they hold, and may repeat.
        {R"({"log": null, "Log": {"level": 1}, "x": [[{"y": []}]], "x": 2, "dns": null})", {}},
        {R"({"outbounds": [{"protocol": "direct", "tag": null, "Tag": "T"}]})",
         {.outbounds = std::vector<Outbound>{{"direct", std::nullopt, std::nullopt}}}},
        // Ports at both ends of their range.
        {R"({"inbounds": [{"protocol": "http", "port": 0}, {"protocol": "socks", "port": 65535,
             "address": "::1", "tag": "s"}]})",
         {.inbounds =
              std::vector<Inbound>{{"http", {}, {}, 0, {}}, {"socks", "s", "::1", 65535, {}}}}},
        // The array form, with null for what is not given.
        {R"({"log": ["debug", "console"]})", {.log = Log{"debug", "console"}}},
        {R"([null, [["http", "h", null, 80, null]], null, {"rules": [], "domainResolve": true}, null])",
         {.inbounds = std::vector<Inbound>{{"http", "h", {}, 80, {}}},
          .router = Router{std::vector<Rule>{}, true}}},
        // A host named twice keeps its later list.
        {R"({"dns": {"servers": [], "hosts": {"a.test": ["1.1.1.1"], "a.test": ["2.2.2.2", "::2"]}}})",
         {.dns = Dns{Strings{}, std::map<std::string, Strings>{{"a.test", {"2.2.2.2", "::2"}}}}}},
        {R"({"router": {"rules": [{"target": "t"}]}})",
         {.router = Router{std::vector<Rule>{Rule{.target = "t"}}, {}}}},
        // Escapes in keys are decoded before they are matched.
        {R"({"\u006cog": {"level": "tr\u0061ce"}})", {.log = Log{"trace", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_json_config(c.text);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.expected);
    }
}

// A settings value is kept byte for byte, whatever it is; it is only checked for well-formedness.
TEST(JsonConfigReader, SettingsKeepTheirExactText) {
    const std::string settings[] = {
        "{ \"address\" :\t\"127.0.0.1\" ,\n \"port\": 1 , \"unknown\": [1, {\"a\": null}] }",
        "\"text\"",
        "-12.5e3",
        "0",
        "true",
        "null_is_not_this",
        "[ 1 , [ ] ]",
        "{}",
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s);
        const std::string doc = R"({"outbounds": [{"settings": )" + s + R"( , "protocol": "x"}]})";
        auto r = parse_json_config(doc);
        if (s == "null_is_not_this") {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE((*r->outbounds)[0].settings);
        EXPECT_EQ((*r->outbounds)[0].settings->text, s);
    }
    auto null_settings =
        parse_json_config(R"({"inbounds": [{"protocol": "x", "settings": null}]})");
    ASSERT_TRUE(null_settings);
    EXPECT_FALSE((*null_settings->inbounds)[0].settings);
    // A settings value that breaks off is the syntax error, not a captured text.
    EXPECT_EQ(error_of(R"({"outbounds": [{"protocol": "x", "settings": {"a": [1, 2)"),
              std::string(kPrefix) +
                  "syntax error while parsing array - unexpected end of input; expected ']' at "
                  "line 1 column 57");
}

// Every cut of a document breaks off somewhere inside it: each prefix fails with a message that
// names a position within the prefix (never a read of what is not there), and only the whole
// text reads.
TEST(JsonConfigReader, EveryPrefixOfADocumentFails) {
    const std::string doc = R"({"log": ["debug", null], "inbounds": [{"protocol": "cat", "port": 1,
        "settings": {"address": "127.0.0.1", "port": 7, "x": [1.5e3, -2, "\u00e9", true]}}],
        "router": {"rules": [{"target": "t", "ip": ["::1"]}]}, "dns": {"hosts": {"a": []}}})";
    ASSERT_TRUE(parse_json_config(doc));
    for (std::size_t n = 0; n < doc.size(); ++n) {
        const auto prefix = doc.substr(0, n);
        auto r = parse_json_config(prefix);
        ASSERT_FALSE(r) << prefix;
        const auto& m = r.error().message;
        const auto col = m.rfind(" column ");
        ASSERT_NE(col, std::string::npos) << m;
        const auto line_start = prefix.rfind('\n');
        const std::size_t line_length =
            line_start == std::string::npos ? prefix.size() : prefix.size() - line_start - 1;
        EXPECT_LE(std::stoul(m.substr(col + 8)), line_length + 1) << prefix << " -> " << m;
    }
}

// Deep nesting is only limited where the records are read; skipped and captured values may nest
// as deep as they like (and cost no stack).
TEST(JsonConfigReader, NestingDepth) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_json_config(R"({"skipped": )" + nested(100000) + "}"));
    auto captured = parse_json_config(R"({"outbounds": [{"protocol": "x", "settings": )" +
                                      nested(5000) + "}]}");
    ASSERT_TRUE(captured);
    EXPECT_EQ((*captured->outbounds)[0].settings->text, nested(5000));

    // Records and lists count from the root as level 1: 127 levels read, the 128th does not.
    const auto read_nest = [&](std::size_t depth) -> std::expected<std::size_t, std::string> {
        const auto text = nested(depth);
        const Document doc = Document::parse(text);
        Reader r(doc);
        std::size_t levels = 0;
        NodeId id = doc.root();
        while (id != kNoNode && r.enter(id)) {
            ++levels;
            id = r.node(id).first_child;
        }
        if (auto f = r.failure()) return std::unexpected(*f);
        return levels;
    };
    EXPECT_EQ(read_nest(127), 127u);
    EXPECT_EQ(read_nest(128).error(), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(read_nest(5000).error(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace vintrel::config::json
