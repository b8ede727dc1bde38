/*
 * Exercises a text template engine with Inja syntax through its public calls: render on a string,
 * render_file on a file, add_callback for functions supplied by the host, and the InjaError thrown
 * on failure. Most tests are tables: each row pairs a template with its exact output, or with the
 * error's type, message and position, and is rendered by a fresh environment so that no row
 * depends on another. The rows mostly read one shared JSON document, so changing a value there
 * shifts expectations in many tests. The tests at the end write real files to a temporary
 * directory and render those.
 */
#include "routing/TemplateRenderer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tavl::tmpl::Arguments;
using tavl::tmpl::Environment;
using tavl::tmpl::InjaError;
using tavl::tmpl::json;

// One table entry. The label goes into the failure trace, since all rows of a table share the same
// assertion line and could not be told apart without it.
struct Row {
    const char* label;
    std::string input;
    std::string expected;
};

// Parsed once on first use and handed out by const reference, so all tests read the same object.
// The keys of obj are written b before a on purpose: the expected outputs {"a":"one","b":2} and
// 0:a=one;1:b=2; hold because the JSON object keeps its keys sorted, whatever order the source
// text has.
const json& sampleData() {
    static const json data = json::parse(R"({
        "name": "Radio & <Co>",
        "count": 3,
        "ratio": 1.5,
        "on": true,
        "off": false,
        "none": null,
        "list": [1, 2, 3],
        "empty": [],
        "obj": {"b": 2, "a": "one"},
        "nested": {"inner": {"deep": "x"}},
        "streams": [{"mount": "/a", "listeners": 0}, {"mount": "/b", "listeners": 7}]
    })");
    return data;
}

// Works in one pass over the input and appends to a separate string, so an ampersand produced by
// an escape is not escaped again: < becomes &lt; and not &amp;lt;. A single quote passes through
// unchanged, as do the bytes of multi-byte UTF-8 characters.
std::string escapeFourCharacters(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// An environment as the status page sets it up: html_encode with exactly one argument.
Environment statusEnvironment() {
    Environment env;
    // The 1 is part of the function's identity: calling html_encode with two arguments is a parse
    // error, as the error table expects. The argument arrives as a pointer to an evaluated JSON
    // value, and get<std::string> throws json::type_error if that value is no string.
    // CallbackExceptionPassesThroughUnchanged depends on that throw.
    env.add_callback("html_encode", 1,
                     [](Arguments& args) { return escapeFourCharacters(args.at(0)->get<std::string>()); });
    return env;
}

// Taking the array by reference lets the compiler deduce N, so a table can grow without a separate
// count.
template <size_t N> void expectRows(const Row (&rows)[N], const json& data = sampleData()) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Environment env = statusEnvironment();
        // An InjaError is turned into a recorded failure carrying its text, and the loop goes on
        // with the next row. Any other exception type leaves the function and ends the whole test.
        try {
            EXPECT_EQ(env.render(row.input, data), row.expected);
        } catch (const InjaError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(TemplateRendererTest, InsertsStringsRawAndOtherValuesAsCompactJson) {
    const Row rows[] = {
        {"plain text", "<p>hello</p>", "<p>hello</p>"},
        {"empty template", "", ""},
        {"string is raw", "{{ name }}", "Radio & <Co>"},
        {"integer", "{{ count }}", "3"},
        {"float", "{{ ratio }}", "1.5"},
        {"booleans", "{{ on }}/{{ off }}", "true/false"},
        {"null", "{{ none }}", "null"},
        {"array", "{{ list }}", "[1,2,3]"},
        {"object", "{{ obj }}", R"({"a":"one","b":2})"},
        {"no blanks inside the braces", "{{count}}", "3"},
        {"blanks and line breaks inside the braces", "{{\n  count\n}}", "3"},
        {"dotted path", "{{ nested.inner.deep }}", "x"},
        {"string literal with escapes", R"({{ "a\"b\\c\tz\u00e9" }})", "a\"b\\c\tz\xc3\xa9"},
        {"closing braces inside a string literal", R"({{ "}}" }})", "}}"},
        {"integer literal", "{{ 42 }}", "42"},
        {"float literal dumps as nlohmann does", "{{ 2.0 }} {{ 1e3 }}", "2.0 1000.0"},
        {"keyword literals", "{{ true }} {{ false }} {{ null }}", "true false null"},
        {"array literal", R"({{ [1, "a", [true], []] }})", R"([1,"a",[true],[]])"},
        {"single braces are text", "{ a } {count}", "{ a } {count}"},
        {"html_encode callback", "{{ html_encode(name) }}", "Radio &amp; &lt;Co&gt;"},
    };
    expectRows(rows);
}

// exists takes its path as a string, so asking about an absent variable raises no error, while
// default takes the expression itself and has to absorb the missing variable. Both test presence
// and not truth: none is null yet exists, and off is false yet wins over the fallback. For the
// computed index, count - 1 is 2, which picks the third element, 3.
TEST(TemplateRendererTest, BuiltinFunctions) {
    const Row rows[] = {
        {"at on an array", "{{ at(list, 0) }}{{ at(list, 2) }}", "13"},
        {"at on an object", R"({{ at(obj, "a") }})", "one"},
        {"at returns a whole element", "{{ at(streams, 1) }}", R"({"listeners":7,"mount":"/b"})"},
        {"at with computed index", "{{ at(list, count - 1) }}", "3"},
        {"length of array, object, string", "{{ length(list) }} {{ length(obj) }} {{ length(\"abcd\") }}",
         "3 2 4"},
        {"length of empty array", "{{ length(empty) }}", "0"},
        {"exists: present", R"({{ exists("count") }} {{ exists("nested.inner.deep") }})", "true true"},
        {"exists: missing", R"({{ exists("nope") }} {{ exists("nested.nope") }})", "false false"},
        {"exists of a null value", R"({{ exists("none") }})", "true"},
        {"default: missing variable", R"({{ default(nope, "fallback") }})", "fallback"},
        {"default: missing path tail", R"({{ default(nested.inner.nope, 0) }})", "0"},
        {"default: present value wins", R"({{ default(name, "fallback") }})", "Radio & <Co>"},
        {"default: present false wins", "{{ default(off, true) }}", "false"},
        {"exists in a condition", R"({% if exists("nope") %}yes{% else %}no{% endif %})", "no"},
        {"functions nest", "{{ length(at(streams, 0)) }}", "2"},
    };
    expectRows(rows);
}

// Each precedence row is chosen so that the wrong grouping changes the output. With count at 3,
// not count == 4 is not (3 == 4), hence true; grouped as (not 3) == 4 it would be false. Likewise
// 10 - 2 - 3 is 5 from the left but 11 from the right. The rows that read missing pass only if the
// right side is left unevaluated, because reading it would raise a render error.
// 9223372036854775807 is the largest signed 64-bit integer, so adding 1 has to switch to floating
// point rather than wrap.
TEST(TemplateRendererTest, OperatorsBindAsInja) {
    const Row rows[] = {
        {"equality across int and float", "{{ 1 == 1.0 }} {{ count != 3 }}", "true false"},
        {"string equality", R"({{ name == "Radio & <Co>" }})", "true"},
        {"ordering", "{{ 1 < 2 }} {{ 2 <= 2 }} {{ 3 > 4 }} {{ 4 >= 5 }}", "true true false false"},
        {"string ordering", R"({{ "a" < "b" }})", "true"},
        {"and binds tighter than or", "{{ true or false and false }}", "true"},
        {"parentheses regroup", "{{ (true or false) and false }}", "false"},
        {"not binds looser than comparison", "{{ not count == 4 }}", "true"},
        {"not binds tighter than and", "{{ not off and off }}", "false"},
        {"double not", "{{ not not list }}", "true"},
        {"and/or yield booleans", "{{ count and name }} {{ 0 or empty }}", "true false"},
        {"or skips its right side", "{{ on or missing }}", "true"},
        {"and skips its right side", "{{ off and missing }}", "false"},
        {"arithmetic precedence", "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 10 - 2 - 3 }}", "7 9 5"},
        {"division gives a float", "{{ 7 / 2 }} {{ 6 / 3 }}", "3.5 2.0"},
        {"mixed int and float", "{{ count * ratio }}", "4.5"},
        {"unary minus", "{{ -count }} {{ 2 - -1 }}", "-3 3"},
        {"integer overflow falls back to float", "{{ 9223372036854775807 + 1 }}", "9.223372036854776e+18"},
        {"string concatenation", R"({{ "a" + "b" }})", "ab"},
        {"comparison feeds arithmetic", "{{ length(list) + 1 > count }}", "true"},
    };
    expectRows(rows);
}

// Containers and strings are judged by whether they are empty, not by their contents: "0" and [0]
// are true, while "" and [] are false.
TEST(TemplateRendererTest, TruthinessFollowsInja) {
    const struct {
        const char* label;
        json value;
        bool truthy;
    } rows[] = {
        {"false", false, false},
        {"true", true, true},
        {"null", nullptr, false},
        {"zero", 0, false},
        {"negative", -1, true},
        {"float zero", 0.0, false},
        {"float", 0.5, true},
        {"empty string", "", false},
        {"string \"0\"", "0", true},
        {"empty array", json::array(), false},
        {"array of zero", json::array({0}), true},
        {"empty object", json::object(), false},
        {"object", json{{"a", 0}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Environment env;
        // Every value is checked through an if and again through not, so the two constructs cannot
        // drift apart. The braces build the object {"v": value}, because nlohmann turns a list of
        // pairs that start with a string into an object.
        EXPECT_EQ(env.render("{% if v %}T{% else %}F{% endif %}", {{"v", row.value}}),
                  row.truthy ? "T" : "F");
        EXPECT_EQ(env.render("{{ not v }}", {{"v", row.value}}), row.truthy ? "false" : "true");
    }
}

// n = 2 satisfies both n == 2 and n > 1, so "two." shows that the chain stops at the first match.
// With n = 5 the first two conditions fail and the third is reached. The final dot shows that
// output resumes after the endif.
TEST(TemplateRendererTest, IfChainTakesTheFirstTrueBranchOnly) {
    const std::string chain = "{% if n == 1 %}one{% else if n == 2 %}two{% else if n > 1 %}many"
                              "{% else %}none{% endif %}.";
    const struct {
        const char* label;
        int n;
        const char* expected;
    } rows[] = {
        {"first branch", 1, "one."},
        {"second branch", 2, "two."},
        {"later true branch after an earlier true one is skipped", 5, "many."},
        {"else", 0, "none."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Environment().render(chain, {{"n", row.n}}), row.expected);
    }
    EXPECT_EQ(Environment().render("a{% if false %}b{% endif %}c", {}), "ac");
}

// In [011F] the digits are index 0, index1 1 and the element 1, followed by the first-item flag.
// In the nested row the inner loop prints 00 and 01, and the 0 before the bar is loop.index read
// after the inner endfor, so the outer loop's state has to be restored when the inner loop ends.
// The shadowing row checks the same for ordinary names: after 123 the data's own count, 3, is
// visible again.
TEST(TemplateRendererTest, LoopExposesIndexAndPosition) {
    const Row rows[] = {
        {"loop variables",
         "{% for x in list %}[{{ loop.index }}{{ loop.index1 }}{{ x }}"
         "{% if loop.is_first %}F{% endif %}{% if loop.is_last %}L{% endif %}]{% endfor %}",
         "[011F][122][233L]"},
        {"single item is first and last",
         "{% for x in [7] %}{{ loop.is_first }}{{ loop.is_last }}{% endfor %}", "truetrue"},
        {"empty list renders nothing", "a{% for x in empty %}{{ x }}{% endfor %}b", "ab"},
        {"object in key order with key and value",
         "{% for k, v in obj %}{{ loop.index }}:{{ k }}={{ v }};{% endfor %}", "0:a=one;1:b=2;"},
        {"list from an expression", "{% for x in [count, length(list) * 2] %}{{ x }},{% endfor %}", "3,6,"},
        {"paths into the loop variable", "{% for s in streams %}{{ s.mount }}={{ s.listeners }} {% endfor %}",
         "/a=0 /b=7 "},
        {"loop variable shadows data and is gone after the loop",
         "{% for count in list %}{{ count }}{% endfor %}|{{ count }}", "123|3"},
        {"nested loops with parent index",
         "{% for a in [1, 2] %}{% for b in [1, 2] %}{{ loop.parent.index }}{{ loop.index }} "
         "{% endfor %}{{ loop.index }}|{% endfor %}",
         "00 01 0|10 11 1|"},
        {"inner loop reads the outer variable",
         "{% for s in streams %}{% for c in list %}{{ s.mount }}{{ c }}{% endfor %};{% endfor %}",
         "/a1/a2/a3;/b1/b2/b3;"},
        {"if inside for inside if",
         "{% if list %}{% for s in streams %}{% if s.listeners > 0 %}{{ s.mount }} live"
         "{% else %}{{ s.mount }} idle{% endif %}{% if not loop.is_last %}, {% endif %}{% endfor %}{% endif "
         "%}",
         "/a idle, /b live"},
    };
    expectRows(rows);
}

// A line whose first non-blank characters are ## disappears completely, with its indentation and
// its line end, whether LF or CRLF. Text lines keep their own ending, which is why the CRLF row
// still yields yes\r\nz. Tag statements do not consume their line: in the mixed row each of the
// three rounds leaves its line feed, the first two with nothing before it, giving \n\n3\n.
TEST(TemplateRendererTest, LineStatementsTakeTheirWholeLine) {
    const Row rows[] = {
        {"for and if lines",
         "<ul>\n## for x in list\n## if x != 2\n<li>{{ x }}</li>\n## endif\n## endfor\n</ul>\n",
         "<ul>\n<li>1</li>\n<li>3</li>\n</ul>\n"},
        {"indented marker", "a\n   ## if on\nyes\n\t## endif\nb", "a\nyes\nb"},
        {"last line without a line end", "## if on\nyes\n## endif", "yes\n"},
        {"CRLF line ends", "## if on\r\nyes\r\n## endif\r\nz", "yes\r\nz"},
        {"else if and else lines",
         "## if count == 1\none\n## else if count == 3\nthree\n## else\nother\n## endif\n", "three\n"},
        {"## inside a line is text", "a ## b\n#x\n", "a ## b\n#x\n"},
        {"mixed with tag statements",
         "## for x in list\n{% if loop.is_last %}{{ x }}{% endif %}\n## endfor\n", "\n\n3\n"},
    };
    expectRows(rows);
}

// A dash trims only when it touches the braces, and it takes line ends as well as blanks, but just
// on its own side. So "a \n {{- count }} \n b" loses the text between a and the braces and keeps
// the blank and line end after them. In {{ count - 1 }} the dash stands apart from the braces and
// stays an operator.
TEST(TemplateRendererTest, CommentsAndWhitespaceControl) {
    const Row rows[] = {
        {"comment vanishes", "a{# note {{ not parsed }} #}b", "ab"},
        {"comment over lines", "a{# one\ntwo #}b", "ab"},
        {"dash trims blanks and line ends on its side only", "a \n {{- count }} \n b", "a3 \n b"},
        {"dash after trims the following blanks", "a {{ count -}} \n b", "a 3b"},
        {"statement dashes", "<p>\n  {%- if on -%}\n  yes\n  {%- endif -%}\n</p>", "<p>yes</p>"},
        {"comment dashes", "a  {#- c -#}  b", "ab"},
        {"minus operator is not a dash", "{{ count - 1 }}", "2"},
    };
    expectRows(rows);
}

TEST(TemplateRendererTest, CallbacksReceiveEvaluatedArguments) {
    Environment env = statusEnvironment();
    // A count of -1 registers the function for any number of arguments, including none. dump keeps
    // the quotes on strings, so the joined text shows the type of each argument as well as its
    // value: join(count, "x", at(list, 1) + 1) receives 3, "x" and 2 + 1, giving 3;"x";3;.
    env.add_callback("join", -1, [](Arguments& args) {
        std::string out;
        for (const json* arg : args) {
            out += arg->dump() + ";";
        }
        return out;
    });
    const json& data = sampleData();
    EXPECT_EQ(
        env.render("{% for s in streams %}<td>{{ html_encode(s.mount + \"&\") }}</td>{% endfor %}", data),
        "<td>/a&amp;</td><td>/b&amp;</td>");
    EXPECT_EQ(env.render("{{ join() }}|{{ join(1) }}|{{ join(count, \"x\", at(list, 1) + 1) }}", data),
              "|1;|3;\"x\";3;");
    // A callback can return any value; it is output like any other.
    env.add_callback("pair", 0, [](Arguments&) { return json::array({1, "b"}); });
    // The returned array keeps its structure when passed on: length(pair()) counts two elements
    // instead of the characters of its dumped text.
    EXPECT_EQ(env.render("{{ pair() }} {{ length(pair()) }}", data), R"([1,"b"] 2)");
}

// Registering the same name and count a second time replaces the earlier callback without an
// error, so the last registration wins.
TEST(TemplateRendererTest, CallbackTakesPrecedenceOverBuiltinOfSameArity) {
    Environment env;
    env.add_callback("length", 1, [](Arguments&) { return "mine"; });
    EXPECT_EQ(env.render("{{ length(list) }}", sampleData()), "mine");
    env.add_callback("length", 1, [](Arguments&) { return "replaced"; });
    EXPECT_EQ(env.render("{{ length(list) }}", sampleData()), "replaced");
}

// The status page logs a callback's own failure (html_encode of a number) apart from template errors.
TEST(TemplateRendererTest, CallbackExceptionPassesThroughUnchanged) {
    Environment env = statusEnvironment();
    // count is 3, so the string conversion inside the callback throws. The exception has to arrive
    // as json::type_error and not wrapped in an InjaError, otherwise a caller could not tell the
    // two kinds of failure apart by type.
    EXPECT_THROW(env.render("{{ html_encode(count) }}", sampleData()), json::type_error);
}

// Parsing the whole text happens before rendering, so a fault in a branch that never runs is still
// reported, while a missing variable there is not.
TEST(TemplateRendererTest, ParseErrorsAreFoundInBranchesThatNeverRun) {
    Environment env;
    EXPECT_EQ(
        env.render("{% if false %}{{ missing }}{% endif %}{% for x in [] %}{{ x.y }}{% endfor %}ok", {}),
        "ok");
    // Function names are resolved while parsing, so a callback has to be registered before the
    // render call that uses it, even if the call sits in a branch that does not run.
    EXPECT_THROW(env.render("{% if false %}{{ nope(1) }}{% endif %}", {}), InjaError);
    EXPECT_THROW(env.render("{% for x in [] %}{{ 1 + }}{% endfor %}", {}), InjaError);
}

// Lines and columns count from 1. In "one\ntwo\n {{ x }}" the third line has a blank, two braces
// and another blank before x, hence 3:5. What the position marks depends on the fault: the name
// for a missing variable, the function name for a failing call, the operator for bad arithmetic,
// the opening mark for something unclosed. A stray endfor, endif or else is reported at the start
// of its tag, but an if or for left open at its keyword, so "{% if on %}\nx" gives column 4.
TEST(TemplateRendererTest, ErrorsCarryTypeMessageAndLocation) {
    const struct {
        const char* label;
        std::string input;
        const char* type;
        const char* message;
        size_t line;
        size_t column;
    } rows[] = {
        {"missing variable", "one\ntwo\n {{ x }}", "render_error", "variable 'x' not found", 3, 5},
        {"missing path tail", "{{ nested.inner.nope }}", "render_error",
         "variable 'nested.inner.nope' not found", 1, 4},
        {"path through a non-object", "{{ count.x }}", "render_error", "variable 'count.x' not found", 1, 4},
        {"missing in a loop body", "{% for x in list %}\n  {{ x.y }}{% endfor %}", "render_error",
         "variable 'x.y' not found", 2, 6},
        {"missing in a condition", "{% if on and nope %}{% endif %}", "render_error",
         "variable 'nope' not found", 1, 14},
        {"loop outside a loop", "{{ loop.index }}", "render_error", "variable 'loop.index' not found", 1, 4},
        {"missing inside a callback argument", "{{ html_encode(nope) }}", "render_error",
         "variable 'nope' not found", 1, 16},
        {"unclosed expression", "ok\n  {{ count ", "parse_error", "unclosed '{{'", 2, 3},
        {"unclosed statement", "{% if on", "parse_error", "unclosed '{%'", 1, 1},
        {"unclosed comment", "a {# b", "parse_error", "unclosed comment", 1, 3},
        {"unterminated string", "{{ \"abc }}", "parse_error", "unterminated string literal", 1, 4},
        {"bad escape", R"({{ "\q" }})", "parse_error", "invalid string literal", 1, 4},
        {"unknown function", "\n{{ nope(1) }}", "parse_error", "unknown function 'nope' with 1 argument", 2,
         4},
        {"callback with the wrong count", "{{ html_encode(name, 1) }}", "parse_error",
         "unknown function 'html_encode' with 2 arguments", 1, 4},
        {"builtin with the wrong count", "{{ length() }}", "parse_error",
         "unknown function 'length' with 0 arguments", 1, 4},
        {"endfor without for", "x\n{% endfor %}", "parse_error", "endfor without matching for", 2, 1},
        {"endfor closing an if", "{% if on %}{% endfor %}", "parse_error", "endfor without matching for", 1,
         12},
        {"endif closing a for", "{% for x in list %}{% endif %}{% endfor %}", "parse_error",
         "endif without matching if", 1, 20},
        {"else without if, line statement", "  ## else", "parse_error", "else without matching if", 1, 3},
        {"else after else", "{% if on %}{% else %}{% else %}{% endif %}", "parse_error", "else after else", 1,
         22},
        {"unmatched if", "{% if on %}\nx", "parse_error", "unmatched if", 1, 4},
        {"unmatched for", "a\n## for x in list\n", "parse_error", "unmatched for", 2, 4},
        {"unknown statement", "{% while on %}", "parse_error", "unknown statement 'while'", 1, 4},
        {"empty statement", "{% %}", "parse_error", "expected statement, got '%}'", 1, 4},
        {"for without in", "{% for x of list %}", "parse_error", "expected 'in', got 'of'", 1, 10},
        {"dotted loop variable", "{% for a.b in list %}", "parse_error",
         "expected loop variable name, got 'a.b'", 1, 8},
        {"extra token", "{{ 1 2 }}", "parse_error", "unexpected '2'", 1, 6},
        {"extra token after endif", "{% if on %}{% endif on %}", "parse_error", "unexpected 'on'", 1, 21},
        {"missing operand", "{{ 1 + }}", "parse_error", "expected expression, got '}}'", 1, 8},
        {"empty expression", "{{ }}", "parse_error", "expected expression, got '}}'", 1, 4},
        {"unbalanced parenthesis", "{{ (1 + 2 }}", "parse_error", "expected ')', got '}}'", 1, 11},
        {"unknown character", "{{ on & off }}", "parse_error", "unexpected character '&'", 1, 7},
        {"at out of range", "{{ at(list, 3) }}", "render_error", "index 3 out of range", 1, 4},
        {"at missing key", R"({{ at(obj, "zz") }})", "render_error", "key 'zz' not found", 1, 4},
        {"at with a mismatched key", R"({{ at(list, "a") }})", "render_error",
         "at cannot index array with string", 1, 4},
        {"loop over a number", "{% for x in count %}{% endfor %}", "render_error",
         "cannot loop over number, an array is needed", 1, 13},
        {"key-value loop over an array", "{% for k, v in list %}{% endfor %}", "render_error",
         "cannot loop over array, an object is needed", 1, 16},
        {"division by zero", "{{ 1 / 0 }}", "render_error", "division by zero", 1, 6},
        {"adding a string to a number", "{{ name + 1 }}", "render_error",
         "cannot apply '+' to string and number", 1, 9},
        {"length of a number", "{{ length(count) }}", "render_error",
         "length needs a string, array or object, got number", 1, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Environment env = statusEnvironment();
        try {
            const std::string out = env.render(row.input, sampleData());
            // Reached only when no exception was thrown. Recording the failure without leaving the
            // test lets the remaining rows run, and the output shows what the template produced
            // instead.
            ADD_FAILURE() << "rendered without error: " << out;
        } catch (const InjaError& e) {
            EXPECT_EQ(e.type, row.type);
            EXPECT_EQ(e.message, row.message);
            EXPECT_EQ(e.location.line, row.line);
            EXPECT_EQ(e.location.column, row.column);
        }
    }
}

// The error is caught as std::runtime_error, so callers that know only the standard exception
// types still get the full text, position included.
TEST(TemplateRendererTest, WhatReadsLikeInja) {
    try {
        Environment().render("one\ntwo\n {{ x }}", json::object());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[inja.exception.render_error] (at 3:5) variable 'x' not found");
    }
    EXPECT_STREQ(InjaError("file_error", "failed", {0, 0}).what(), "[inja.exception.file_error] failed");
}

// Malformed input must end in an error or in output, never hang or overflow the stack.
TEST(TemplateRendererTest, MalformedInputEndsInErrorOrOutput) {
    // The very long inputs each repeat a different nesting construct: parentheses, brackets, unary
    // minus, not, if tags and for lines. Each path on which the parser could recurse needs its own
    // bound, because a limit on one does not protect the stack from the others.
    const std::string deep = std::string(100000, '(');
    // The input with a NUL byte is built with an explicit length of 7, since a plain string
    // literal conversion would stop at the NUL and test only "{{ ".
    const std::vector<std::string> inputs = {
        "{{",
        "{%",
        "{#",
        "{{{{",
        "}}",
        "%}",
        "#}",
        "{{-",
        "{%-%}",
        "{#-#}",
        "{{ - }}",
        "{{ -}}",
        "##",
        "##\n##",
        "{{ \"",
        "{{ \"\\",
        "{{ \"\\\" }}",
        "{{ a. }}",
        "{{ .a }}",
        "{{ a..b }}",
        "{{ 1. }}",
        "{{ 01 }}",
        "{{ 1e }}",
        "{{ ( }}",
        "{{ ) }}",
        "{{ [ }}",
        "{{ [1, }}",
        "{{ at( }}",
        "{{ at(list, }}",
        "{{ , }}",
        "{% for %}",
        "{% for x %}",
        "{% for x in %}",
        "{% for x, in list %}",
        "{% if %}",
        "{% else if %}",
        "{% endif %}{% endif %}",
        "{% if on %}{% else if %}",
        "{{ not }}",
        "{{ - }}",
        "{{ == }}",
        "{{ 1 == == 2 }}",
        "{{ and }}",
        "{{ true false }}",
        "\xff\xfe{{ \"\xff\" }}",
        std::string("{{ \0 }}", 7),
        "{{" + deep + "1 }}",
        "{{" + std::string(100000, '[') + " }}",
        "{{ " + std::string(50000, '-') + "1 }}",
        [] {
            // Built by a lambda that is called on the spot, so the repeated text can sit inside
            // the initializer list. The chain of 50000 prefix operators is followed by a valid
            // operand, so depth is the only unusual thing about it.
            std::string s;
            for (int i = 0; i < 50000; ++i) {
                s += "not ";
            }
            return "{{ " + s + "1 }}";
        }(),
        [] {
            // These tags are left open, so apart from their depth the template would still end in
            // an unmatched if.
            std::string s;
            for (int i = 0; i < 50000; ++i) {
                s += "{% if on %}";
            }
            return s;
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) {
                s += "## for x in list\n";
            }
            return s;
        }(),
    };
    for (const std::string& input : inputs) {
        // Cut to 40 characters because the generated inputs run to hundreds of thousands, which
        // would swamp a failure report.
        SCOPED_TRACE(input.substr(0, 40));
        try {
            // The output is discarded, as either outcome is accepted. Only InjaError is swallowed:
            // any other exception type fails the test.
            Environment().render(input, sampleData());
        } catch (const InjaError&) {
        }
    }
}

// The counterpart to the inputs above: the depth limit must leave room for 50 for blocks each
// holding an if, 100 nested blocks in total, plus 50 parentheses in one expression. Every loop
// runs once over [1], so the output is not multiplied. The parentheses in the tag bodies are text
// and get printed, while those inside {{ }} only group, which leaves 50 on each side of the 1.
TEST(TemplateRendererTest, NestingWithinTheLimitRenders) {
    std::string open;
    std::string close;
    for (int i = 0; i < 50; ++i) {
        open += "{% for x in [1] %}{% if x %}(";
        close += "){% endif %}{% endfor %}";
    }
    std::string expected = std::string(50, '(') + "1" + std::string(50, ')');
    EXPECT_EQ(Environment().render(
                  open + "{{ " + std::string(50, '(') + "1" + std::string(50, ')') + " }}" + close, {}),
              expected);
}

// Gives each test its own directory, so tests running in parallel do not overwrite each other's
// pages.
class TemplateRendererFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavl-tmpl-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so it needs the string's writable buffer, and
        // the real name is in pattern only after the call. If it fails, the assertion ends SetUp
        // and the test body is skipped.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The stream is a temporary that is destroyed at the end of the statement, which flushes
        // and closes the file before any test reads it.
        std::ofstream(dir / "page.html") << "<h1>{{ title }}</h1>\n## for x in list\n{{ x }}\n## endfor\n";
        std::ofstream(dir / "broken.html") << "<p>\n  {{ nope }}</p>";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    // The inner {1, 2} becomes an array because its elements are not pairs starting with a string,
    // while the outer braces become an object.
    const json data = {{"title", "Status"}, {"list", {1, 2}}};
};

// The two ## lines of page.html vanish with their line ends, so the expected text has just the
// heading and one line per element. Comparing both spellings of the directory pins down that the
// join adds a separator only where one is needed.
TEST_F(TemplateRendererFileTest, RendersFileRelativeToGlobalPathWithOrWithoutSlash) {
    const std::string expected = "<h1>Status</h1>\n1\n2\n";
    EXPECT_EQ(Environment(dir.string()).render_file("page.html", data), expected);
    EXPECT_EQ(Environment(dir.string() + "/").render_file("page.html", data), expected);
    // With no global path the name is used as given.
    EXPECT_EQ(Environment().render_file((dir / "page.html").string(), data), expected);
}

// Each row fails at a different point. A directory can often be opened on POSIX systems and fails
// only when read, so a check on opening alone is not enough. In sub/../page.html the system looks
// up sub first and finds nothing; if the path were normalized beforehand it would reach the
// existing page and render it.
TEST_F(TemplateRendererFileTest, UnreadableFileIsFileError) {
    const struct {
        const char* label;
        std::string name;
    } rows[] = {
        {"missing file", "absent.html"},
        {"a directory", "."},
        {"through a missing directory", "sub/../page.html"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            Environment(dir.string()).render_file(row.name, data);
            ADD_FAILURE() << "no error";
        } catch (const InjaError& e) {
            EXPECT_EQ(e.type, "file_error");
            // The message has to contain the joined path exactly as built, with any . or .. still
            // in it, so that a log shows which location was tried.
            EXPECT_NE(e.message.find((dir / row.name).string()), std::string::npos) << e.message;
            EXPECT_EQ(e.location.line, 0u);
        }
    }
}

// In broken.html the second line has two blanks, the braces and a blank before nope, hence 2:6.
// The text names no file, so a caller that renders several pages has to add the name itself.
TEST_F(TemplateRendererFileTest, ErrorInFileCarriesItsLocation) {
    try {
        Environment(dir.string()).render_file("broken.html", data);
        FAIL() << "no error";
    } catch (const InjaError& e) {
        EXPECT_STREQ(e.what(), "[inja.exception.render_error] (at 2:6) variable 'nope' not found");
    }
}

} // namespace
