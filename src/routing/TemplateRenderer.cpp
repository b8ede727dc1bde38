// The template renderer: lexer, parser and evaluator of inja's syntax over nlohmann::json.

#include "routing/TemplateRenderer.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>

namespace tavl::tmpl {

namespace {

// Deeper nesting of expressions or blocks is refused, so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 200;

std::string describe(const std::string& type, const std::string& message, SourceLocation location) {
    std::string text = "[inja.exception." + type + "] ";
    if (location.line != 0) {
        text += "(at " + std::to_string(location.line) + ":" + std::to_string(location.column) + ") ";
    }
    return text + message;
}

SourceLocation locate(std::string_view src, size_t offset) {
    offset = std::min(offset, src.size());
    const std::string_view before = src.substr(0, offset);
    size_t line = 1;
    for (char c : before) {
        line += c == '\n' ? 1 : 0;
    }
    const size_t lineStart = before.rfind('\n');
    const size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
    return {line, column};
}

// Lexer, parser and renderer all report through here. The type is what tells a "parse_error" from
// a "render_error" for the catcher.
[[noreturn]] void fail(const char* type, std::string_view src, size_t offset, const std::string& message) {
    throw InjaError(type, message, locate(src, offset));
}

// The white space of templates, inside tags and where a "-" trims around one: space, tab, CR and LF.
bool isTemplateSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isTemplateDigit(char c) {
    return c >= '0' && c <= '9';
}
// ASCII letters only, tested by range and so independent of the locale. A byte of a multi-byte
// letter cannot start or continue a name, and outside a string it ends in the lexer's "unexpected
// character" error.
bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || isTemplateDigit(c);
}

// ---- lexer: splits the text into text, expression and statement segments, the latter two as tokens

struct Token {
    // Each token list ends with exactly one End token. The parser depends on that to look ahead
    // without testing bounds.
    enum class Kind { Name, Literal, Symbol, End };
    Kind kind;
    size_t offset;
    std::string text; // the name or symbol; for literals the source text
    json value;       // literals only
};

// Text segments use text and leave tokens empty; the other two kinds do the reverse. The offset is
// where the text or tag begins in the template.
struct Segment {
    enum class Kind { Text, Expression, Statement };
    Kind kind;
    size_t offset;
    std::string text;
    std::vector<Token> tokens;
};

// Good for one run, which moves the segments out. It holds a view of the template, so the caller's
// text has to outlive it.
class Lexer {
  public:
    explicit Lexer(std::string_view src) : src(src) {}

    std::vector<Segment> run() {
        while (pos < src.size()) {
            // The character before pos is looked up in the source, not in the collected text, so
            // the place after a "-%}" that swallowed a line end also counts as a line start. When
            // lineStatement returns false it has not moved pos, and the line is read as ordinary
            // text.
            if ((pos == 0 || src[pos - 1] == '\n') && lineStatement()) {
                continue;
            }
            // compare shortens the range at the end of the text, so a lone "{" as the last
            // character just compares unequal and is kept as text.
            if (src.compare(pos, 2, "{{") == 0) {
                tag(Segment::Kind::Expression, "}}");
            } else if (src.compare(pos, 2, "{%") == 0) {
                tag(Segment::Kind::Statement, "%}");
            } else if (src.compare(pos, 2, "{#") == 0) {
                comment();
            } else {
                if (text.empty()) {
                    textOffset = pos;
                }
                text += src[pos++];
            }
        }
        flushText();
        return std::move(segments);
    }

  private:
    void flushText() {
        if (!text.empty()) {
            segments.push_back({Segment::Kind::Text, textOffset, std::move(text), {}});
            // A moved-from string has an unspecified value, so it is cleared before the next run
            // of text is collected.
            text.clear();
        }
    }

    // "{%-" and friends drop the blanks before the tag, "-%}" those after it, line ends included.
    void trimBefore() {
        // Works on text that has not been flushed yet, which is why callers trim before they call
        // flushText. It stops at the previous tag, because that tag's flush emptied the buffer.
        while (!text.empty() && isTemplateSpace(text.back())) {
            text.pop_back();
        }
    }
    void trimAfter() {
        while (pos < src.size() && isTemplateSpace(src[pos])) {
            ++pos;
        }
    }

    void tag(Segment::Kind kind, std::string_view close) {
        const size_t open = pos;
        pos += 2;
        if (pos < src.size() && src[pos] == '-') {
            trimBefore();
            // The dash right after the opening is always the trim mark: "{{-1}}" prints 1, while
            // "{{ -1 }}" prints -1.
            ++pos;
        }
        // The text before the tag has to become a segment first, to keep the order of the
        // template. For "a  {{- x -}}  b" the segments are "a", the expression x, and "b".
        flushText();
        bool trim = false;
        std::vector<Token> tokens = tokenize(src.size(), close, open, trim);
        segments.push_back({kind, open, {}, std::move(tokens)});
        if (trim) {
            trimAfter();
        }
    }

    void comment() {
        const size_t open = pos;
        if (src.compare(pos + 2, 1, "-") == 0) {
            trimBefore();
        }
        // Comments do not nest: the first "#}" ends one, whatever stands between. No segment is
        // made and nothing is flushed, so the text before and after a comment joins into one
        // segment.
        const size_t close = src.find("#}", pos + 2);
        if (close == std::string_view::npos) {
            fail("parse_error", src, open, "unclosed comment");
        }
        pos = close + 2;
        // The length test makes sure that the character looked at lies inside the comment. In
        // "{#-#}" the single dash serves as both marks, so blanks go on both sides.
        if (close > open + 2 && src[close - 1] == '-') {
            trimAfter();
        }
    }

    // A line whose first non-blank characters are "##" is a statement; the line end goes with it.
    bool lineStatement() {
        size_t p = pos;
        // Skips spaces and tabs but not line ends, so that the search for "##" stays on this line.
        // The skipped indentation is not put into text and so vanishes from the output.
        while (p < src.size() && (src[p] == ' ' || src[p] == '\t')) {
            ++p;
        }
        if (src.compare(p, 2, "##") != 0) {
            return false;
        }
        flushText();
        // On a last line without a line end find returns npos, and min turns that into the end of
        // the text.
        const size_t lineEnd = std::min(src.find('\n', p), src.size());
        pos = p + 2;
        bool trim = false;
        // With an empty close the tokenizer stops at lineEnd, so a line statement cannot run on
        // into the next line.
        std::vector<Token> tokens = tokenize(lineEnd, {}, p, trim);
        segments.push_back({Segment::Kind::Statement, p, {}, std::move(tokens)});
        pos = lineEnd == src.size() ? lineEnd : lineEnd + 1;
        return true;
    }

    // Tokens up to the close delimiter (consumed), or up to end when there is none.
    std::vector<Token> tokenize(size_t end, std::string_view close, size_t open, bool& trim) {
        std::vector<Token> tokens;
        for (;;) {
            while (pos < end && isTemplateSpace(src[pos])) {
                ++pos;
            }
            if (!close.empty()) {
                // The close is looked for before each token, and a dash belongs to it only when
                // the close follows at once. In "a - b }}" the dash is therefore left for token()
                // as a minus, while in "a -}}" it asks for trimming.
                const bool dash = pos < end && src[pos] == '-';
                if (src.compare(pos + (dash ? 1 : 0), close.size(), close) == 0) {
                    tokens.push_back({Token::Kind::End, pos, std::string(close), {}});
                    pos += close.size() + (dash ? 1 : 0);
                    trim = dash;
                    return tokens;
                }
            }
            if (pos >= end) {
                if (!close.empty()) {
                    // The message points at the opening of the tag and quotes its two characters,
                    // since the end of the text would say little about which tag was left open.
                    fail("parse_error", src, open, "unclosed '" + std::string(src.substr(open, 2)) + "'");
                }
                // This wording is what the parser's messages show when a line statement breaks
                // off, as in "got 'end of line'".
                tokens.push_back({Token::Kind::End, pos, "end of line", {}});
                return tokens;
            }
            tokens.push_back(token(end));
        }
    }

    Token token(size_t end) {
        const size_t start = pos;
        const char c = src[pos];
        // A dot is taken only when a name character follows it, so "a." yields the name a and then
        // fails on the dot. Keywords such as if, in and not also come out as names; the parser
        // tells them apart.
        if (isNameStart(c)) {
            // A dotted path is one name: segments may start with a digit ("a.0" names the key "0").
            while (pos < end &&
                   (isNameChar(src[pos]) || (src[pos] == '.' && pos + 1 < end && isNameChar(src[pos + 1])))) {
                ++pos;
            }
            return {Token::Kind::Name, start, std::string(src.substr(start, pos - start)), {}};
        }
        if (isTemplateDigit(c)) {
            // The sign is not part of a number: -3 is the token "-" followed by 3. This scan only
            // finds where the literal ends; forms such as "1e" or "01" pass it and are then
            // refused by the JSON parser in literal().
            skipDigits(end);
            if (pos + 1 < end && src[pos] == '.' && isTemplateDigit(src[pos + 1])) {
                ++pos;
                skipDigits(end);
            }
            if (pos < end && (src[pos] == 'e' || src[pos] == 'E')) {
                ++pos;
                if (pos < end && (src[pos] == '+' || src[pos] == '-')) {
                    ++pos;
                }
                skipDigits(end);
            }
            return literal(start, "invalid number literal");
        }
        if (c == '"') {
            ++pos;
            while (pos < end && src[pos] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string. The step can go beyond end, which the check after the loop also
                // catches.
                pos += src[pos] == '\\' ? 2 : 1;
            }
            if (pos >= end) {
                fail("parse_error", src, start, "unterminated string literal");
            }
            ++pos;
            return literal(start, "invalid string literal");
        }
        // Pairs are tried before single characters, otherwise "<=" would be read as "<" and a
        // stray "=". A single "=" or "!" is no symbol at all and ends in the error below.
        for (std::string_view two : {"==", "!=", "<=", ">="}) {
            if (src.compare(pos, 2, two) == 0 && pos + 2 <= end) {
                pos += 2;
                return {Token::Kind::Symbol, start, std::string(two), {}};
            }
        }
        if (std::string_view("<>+-*/()[],").find(c) != std::string_view::npos) {
            ++pos;
            return {Token::Kind::Symbol, start, std::string(1, c), {}};
        }
        fail("parse_error", src, start, std::string("unexpected character '") + c + "'");
    }

    void skipDigits(size_t end) {
        while (pos < end && isTemplateDigit(src[pos])) {
            ++pos;
        }
    }

    // String and number literals follow JSON's rules, so nlohmann's parser reads them.
    Token literal(size_t start, const char* error) {
        const std::string text(src.substr(start, pos - start));
        // The false argument makes the parser return a discarded value instead of throwing, so
        // that the error can carry a template position. JSON's number types carry over: 3 is an
        // integer and 3.0 a float, which matters to at() and to arithmetic.
        json value = json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            fail("parse_error", src, start, error);
        }
        return {Token::Kind::Literal, start, text, std::move(value)};
    }

    std::string_view src;
    size_t pos = 0;
    std::vector<Segment> segments;
    std::string text;
    size_t textOffset = 0;
};

// ---- syntax tree

enum class Op { Or, And, Not, Neg, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div };
// None marks a call that goes to a registered callback; resolve() sets either a builtin or the
// callback.
enum class Builtin { None, At, Length, Exists, Default };

// One struct serves all kinds, and kind tells which of the fields have a meaning. args holds list
// items, call arguments or operands, the left operand first.
struct Expr {
    enum class Kind { Literal, Variable, List, Call, Unary, Binary };
    Expr(Kind kind, size_t offset) : kind(kind), offset(offset) {}
    Kind kind;
    size_t offset;
    json literal;
    std::string name; // variable path as written, or function name
    // Split once while parsing, so that a variable inside a loop is not split again on each pass.
    std::vector<std::string> path;
    Op op = Op::Or;
    Builtin builtin = Builtin::None;
    // Points into the environment's callback map, so the tree must not outlive that entry.
    // render() builds the tree and drops it within one call.
    const CallbackFunction* callback = nullptr;
    std::vector<std::unique_ptr<Expr>> args;
};
using ExprPtr = std::unique_ptr<Expr>;

// Declared ahead because Branch holds nodes and Node holds branches.
struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Branch {
    ExprPtr condition; // null for the else branch
    std::vector<NodePtr> body;
};

struct Node {
    enum class Kind { Text, Output, If, For };
    Node(Kind kind, size_t offset) : kind(kind), offset(offset) {}
    Kind kind;
    size_t offset;
    std::string text;
    ExprPtr expr; // the value of an output, the list of a loop
    std::vector<Branch> branches;
    // The template decides here which kind of loop it is, not the data: the renderer refuses an
    // array when a key name was given and an object when it was not.
    std::string keyName; // empty for a loop over an array
    std::string valueName;
    std::vector<NodePtr> body;
};

// "a.b.0" gives a, b and 0. Even a name without dots gives one element, which is why lookup can
// read path[0] without a test.
std::vector<std::string> splitPath(const std::string& name) {
    std::vector<std::string> path;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        path.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            return path;
        }
        start = dot + 1;
    }
}

// ---- parser: recursive descent over the segments, and over the tokens inside each

using CallbackMap = std::map<std::pair<std::string, int>, CallbackFunction>;

// Keeps two cursors: index over the segments, and tokenIndex over the tokens of the current one.
// Template, segments and callbacks are held by reference and must outlive the parse.
class Parser {
  public:
    Parser(std::string_view src, const std::vector<Segment>& segments, const CallbackMap& callbacks)
        : src(src), segments(segments), callbacks(callbacks) {}

    std::vector<NodePtr> run() {
        std::vector<NodePtr> nodes;
        const Stop stop = body(nodes, 0);
        // At the outermost level there is no block to close, so a stop other than End is a stray
        // else, endif or endfor.
        if (stop != Stop::End) {
            misplaced(stop);
        }
        return nodes;
    }

  private:
    enum class Stop { End, ElseIf, Else, EndIf, EndFor };

    // Parses nodes until the end or an else/endif/endfor statement, which is left unconsumed.
    Stop body(std::vector<NodePtr>& nodes, int depth) {
        // On a stop statement index stays where it is, but the keyword token has been consumed.
        // The calling block therefore goes on reading tokens right behind the keyword, and moves
        // index itself when it is done with the segment.
        while (index < segments.size()) {
            const Segment& segment = segments[index];
            if (segment.kind == Segment::Kind::Text) {
                nodes.push_back(std::make_unique<Node>(Node::Kind::Text, segment.offset));
                nodes.back()->text = segment.text;
                ++index;
                continue;
            }
            start(segment.tokens);
            if (segment.kind == Segment::Kind::Expression) {
                auto node = std::make_unique<Node>(Node::Kind::Output, segment.offset);
                node->expr = expression(0);
                expectEnd();
                nodes.push_back(std::move(node));
                ++index;
                continue;
            }
            const Token& keyword = next();
            if (keyword.kind != Token::Kind::Name) {
                error(keyword.offset, "expected statement, got '" + keyword.text + "'");
            }
            if (keyword.text == "if") {
                // No step of index follows here, because ifBlock and forBlock have already moved
                // it past their closing statement.
                nodes.push_back(ifBlock(keyword.offset, depth));
            } else if (keyword.text == "for") {
                nodes.push_back(forBlock(keyword.offset, depth));
            } else if (keyword.text == "else") {
                // The "if" of an "else if" is only looked at; ifBlock consumes it before it reads
                // the condition.
                return peek().kind == Token::Kind::Name && peek().text == "if" ? Stop::ElseIf : Stop::Else;
            } else if (keyword.text == "endif") {
                return Stop::EndIf;
            } else if (keyword.text == "endfor") {
                return Stop::EndFor;
            } else {
                error(keyword.offset, "unknown statement '" + keyword.text + "'");
            }
        }
        return Stop::End;
    }

    NodePtr ifBlock(size_t offset, int depth) {
        // Only a block inside a block adds to the depth. A long chain of "else if" is handled by
        // the loop below and stays at one level.
        if (depth > kMaxDepth) {
            error(offset, "blocks nested too deeply");
        }
        auto node = std::make_unique<Node>(Node::Kind::If, offset);
        ExprPtr condition = expression(0);
        bool sawElse = false;
        for (;;) {
            expectEnd();
            ++index;
            // Moving the condition out leaves the pointer null. After a plain else nothing refills
            // it, and that null is what marks the else branch. For "if a, else if b, else" the
            // branches get the conditions a, b and null.
            Branch branch{std::move(condition), {}};
            const Stop stop = body(branch.body, depth + 1);
            node->branches.push_back(std::move(branch));
            if (stop == Stop::EndIf) {
                // The endif is tested first, since it may follow any branch. Extra words after it
                // are refused here, as they are after the condition or the else at the top of the
                // loop.
                expectEnd();
                ++index;
                return node;
            }
            if (stop == Stop::End) {
                // Reported at the opening "if", since the place where the template ran out does
                // not show which block was left open.
                error(offset, "unmatched if");
            }
            if (stop == Stop::EndFor) {
                misplaced(stop);
            }
            // Catches both a second else and an "else if" after the else; neither branch could
            // ever be reached.
            if (sawElse) {
                error(segments[index].offset, "else after else");
            }
            if (stop == Stop::ElseIf) {
                next();
                condition = expression(0);
            } else {
                sawElse = true;
            }
        }
    }

    NodePtr forBlock(size_t offset, int depth) {
        if (depth > kMaxDepth) {
            error(offset, "blocks nested too deeply");
        }
        auto node = std::make_unique<Node>(Node::Kind::For, offset);
        node->valueName = loopName();
        if (peek().kind == Token::Kind::Symbol && peek().text == ",") {
            next();
            // The first name is taken as the value until a comma shows that it was the key: "for
            // k, v in m" ends with keyName k and valueName v.
            node->keyName = std::move(node->valueName);
            node->valueName = loopName();
        }
        const Token& in = next();
        if (in.kind != Token::Kind::Name || in.text != "in") {
            error(in.offset, "expected 'in', got '" + in.text + "'");
        }
        node->expr = expression(0);
        expectEnd();
        ++index;
        const Stop stop = body(node->body, depth + 1);
        if (stop == Stop::End) {
            error(offset, "unmatched for");
        }
        // Here an else or endif has turned up before the loop was closed, so the message is about
        // that statement and not about the loop.
        if (stop != Stop::EndFor) {
            misplaced(stop);
        }
        expectEnd();
        ++index;
        return node;
    }

    std::string loopName() {
        const Token& token = next();
        // A dotted name is refused because lookup compares only the first segment of a path with
        // the loop's names, so it could never be found.
        if (token.kind != Token::Kind::Name || token.text.find('.') != std::string::npos) {
            error(token.offset, "expected loop variable name, got '" + token.text + "'");
        }
        return token.text;
    }

    [[noreturn]] void misplaced(Stop stop) {
        // body() left index on the offending segment, so this is its position. A stop of End must
        // not be passed in, since index is then past the last segment.
        const size_t offset = segments[index].offset;
        switch (stop) {
        case Stop::EndFor:
            error(offset, "endfor without matching for");
        case Stop::EndIf:
            error(offset, "endif without matching if");
        default:
            error(offset, "else without matching if");
        }
    }

    // ---- expressions, loosest binding first: or, and, not, comparison, + -, * /, unary -, primary

    ExprPtr expression(int depth) {
        // Parentheses, list items and call arguments come back here one level deeper. Chains of
        // binary operators are handled by loops and add no depth.
        if (depth > kMaxDepth) {
            error(peek().offset, "expression nested too deeply");
        }
        return orExpr(depth);
    }

    ExprPtr orExpr(int depth) {
        ExprPtr left = andExpr(depth);
        while (acceptName("or")) {
            // Saved at once, because parsing the right operand overwrites operatorOffset with any
            // operator it meets. The other binary levels do the same.
            const size_t offset = operatorOffset;
            left = binary(Op::Or, offset, std::move(left), andExpr(depth));
        }
        return left;
    }

    ExprPtr andExpr(int depth) {
        ExprPtr left = notExpr(depth);
        while (acceptName("and")) {
            const size_t offset = operatorOffset;
            left = binary(Op::And, offset, std::move(left), notExpr(depth));
        }
        return left;
    }

    ExprPtr notExpr(int depth) {
        if (acceptName("not")) {
            const size_t offset = operatorOffset;
            if (depth > kMaxDepth) {
                error(offset, "expression nested too deeply");
            }
            // Binds looser than a comparison, so "not a == b" means not (a == b). It recurses
            // directly instead of through expression(), hence its own depth check.
            return unary(Op::Not, offset, notExpr(depth + 1));
        }
        return comparison(depth);
    }

    ExprPtr comparison(int depth) {
        static const std::pair<const char*, Op> ops[] = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt},
                                                         {"<=", Op::Le}, {">", Op::Gt},  {">=", Op::Ge}};
        ExprPtr left = additive(depth);
        // A chain groups from the left, so in "3 > 2 > 1" the boolean result of the first
        // comparison is what gets compared with 1.
        while (const Op* op = acceptSymbol(ops)) {
            const size_t offset = operatorOffset;
            left = binary(*op, offset, std::move(left), additive(depth));
        }
        return left;
    }

    ExprPtr additive(int depth) {
        static const std::pair<const char*, Op> ops[] = {{"+", Op::Add}, {"-", Op::Sub}};
        ExprPtr left = multiplicative(depth);
        // Looping and not recursing to the right makes the operators group from the left: 10 - 4 -
        // 3 is (10 - 4) - 3 = 3, where the other grouping would give 9.
        while (const Op* op = acceptSymbol(ops)) {
            const size_t offset = operatorOffset;
            left = binary(*op, offset, std::move(left), multiplicative(depth));
        }
        return left;
    }

    ExprPtr multiplicative(int depth) {
        static const std::pair<const char*, Op> ops[] = {{"*", Op::Mul}, {"/", Op::Div}};
        ExprPtr left = negation(depth);
        while (const Op* op = acceptSymbol(ops)) {
            const size_t offset = operatorOffset;
            left = binary(*op, offset, std::move(left), negation(depth));
        }
        return left;
    }

    ExprPtr negation(int depth) {
        // Called below multiplication, so -2 * 3 is (-2) * 3. The depth grows with each sign,
        // which puts a bound on a long run of them.
        if (peek().kind == Token::Kind::Symbol && peek().text == "-") {
            const size_t offset = next().offset;
            if (depth > kMaxDepth) {
                error(offset, "expression nested too deeply");
            }
            return unary(Op::Neg, offset, negation(depth + 1));
        }
        return primary(depth);
    }

    ExprPtr primary(int depth) {
        const Token& token = next();
        // Starts as a literal with a null value; the cases below change the kind where it is
        // something else.
        auto expr = std::make_unique<Expr>(Expr::Kind::Literal, token.offset);
        if (token.kind == Token::Kind::Literal) {
            expr->literal = token.value;
            return expr;
        }
        if (token.kind == Token::Kind::Symbol && token.text == "(") {
            // Parentheses leave no node of their own. The shape of the tree already holds the
            // grouping.
            ExprPtr inner = expression(depth + 1);
            expectSymbol(")");
            return inner;
        }
        if (token.kind == Token::Kind::Symbol && token.text == "[") {
            expr->kind = Expr::Kind::List;
            expr->args = arguments("]", depth);
            return expr;
        }
        // These four words cannot be variable names, because the operators and the loop syntax
        // would become ambiguous. Words like if and for are not refused here.
        if (token.kind != Token::Kind::Name || token.text == "and" || token.text == "or" ||
            token.text == "not" || token.text == "in") {
            error(token.offset, "expected expression, got '" + token.text + "'");
        }
        if (token.text == "true" || token.text == "false" || token.text == "null") {
            expr->literal = json::parse(token.text);
            return expr;
        }
        expr->name = token.text;
        if (peek().kind == Token::Kind::Symbol && peek().text == "(") {
            next();
            expr->kind = Expr::Kind::Call;
            expr->args = arguments(")", depth);
            // Has to follow the arguments, because the function is chosen by how many there are.
            resolve(*expr);
            return expr;
        }
        expr->kind = Expr::Kind::Variable;
        expr->path = splitPath(token.text);
        return expr;
    }

    // Comma-separated expressions up to the closing symbol, which is consumed.
    std::vector<ExprPtr> arguments(const char* close, int depth) {
        std::vector<ExprPtr> args;
        if (peek().kind == Token::Kind::Symbol && peek().text == close) {
            next();
            return args;
        }
        for (;;) {
            // After a comma another expression is required, so "[1, ]" fails while "[]" is
            // accepted above.
            args.push_back(expression(depth + 1));
            if (peek().kind == Token::Kind::Symbol && peek().text == ",") {
                next();
                continue;
            }
            expectSymbol(close);
            return args;
        }
    }

    // Callbacks first, by exact count and then variadic, as inja looks its functions up.
    void resolve(Expr& call) {
        // Functions are settled while parsing, so an unknown name or a wrong count fails the
        // template even in a branch that would never be rendered.
        const int count = static_cast<int>(call.args.size());
        // A callback registered under the exact count wins over one registered under -1, which
        // accepts any count. As both come before the builtins, a callback named "length" for one
        // argument replaces the builtin.
        for (int key : {count, -1}) {
            const auto found = callbacks.find({call.name, key});
            if (found != callbacks.end()) {
                call.callback = &found->second;
                return;
            }
        }
        static const std::tuple<const char*, int, Builtin> builtins[] = {
            {"at", 2, Builtin::At},
            {"length", 1, Builtin::Length},
            {"exists", 1, Builtin::Exists},
            {"default", 2, Builtin::Default},
        };
        for (const auto& [name, arity, builtin] : builtins) {
            if (call.name == name && count == arity) {
                call.builtin = builtin;
                return;
            }
        }
        error(call.offset, "unknown function '" + call.name + "' with " + std::to_string(count) +
                               (count == 1 ? " argument" : " arguments"));
    }

    ExprPtr binary(Op op, size_t offset, ExprPtr left, ExprPtr right) {
        auto expr = std::make_unique<Expr>(Expr::Kind::Binary, offset);
        expr->op = op;
        expr->args.push_back(std::move(left));
        expr->args.push_back(std::move(right));
        return expr;
    }

    ExprPtr unary(Op op, size_t offset, ExprPtr operand) {
        auto expr = std::make_unique<Expr>(Expr::Kind::Unary, offset);
        expr->op = op;
        expr->args.push_back(std::move(operand));
        return expr;
    }

    // ---- token access within the current segment; its last token is always End

    void start(const std::vector<Token>& segmentTokens) {
        // Keeps a pointer to the segment's own list, so the references that peek() and next() hand
        // out stay valid after the parser has moved on to another token.
        tokens = &segmentTokens;
        tokenIndex = 0;
    }
    const Token& peek() const { return (*tokens)[tokenIndex]; }
    const Token& next() {
        const Token& token = (*tokens)[tokenIndex];
        // Does not step over the End token. Further calls return it again, so tokenIndex stays in
        // range however far a caller reads.
        if (token.kind != Token::Kind::End) {
            ++tokenIndex;
        }
        return token;
    }
    bool acceptName(const char* name) {
        if (peek().kind == Token::Kind::Name && peek().text == name) {
            operatorOffset = peek().offset;
            next();
            return true;
        }
        return false;
    }
    template <size_t N> const Op* acceptSymbol(const std::pair<const char*, Op> (&ops)[N]) {
        if (peek().kind != Token::Kind::Symbol) {
            return nullptr;
        }
        for (const auto& [symbol, op] : ops) {
            if (peek().text == symbol) {
                operatorOffset = next().offset;
                // Points into the caller's table, which is why those tables are static. A null
                // result ends the operator loops.
                return &op;
            }
        }
        return nullptr;
    }
    void expectSymbol(const char* symbol) {
        const Token& token = next();
        if (token.kind != Token::Kind::Symbol || token.text != symbol) {
            error(token.offset, std::string("expected '") + symbol + "', got '" + token.text + "'");
        }
    }
    void expectEnd() {
        // Each statement and expression has to use up its tokens, so "{{ a b }}" is an error and
        // not a silent print of a.
        if (peek().kind != Token::Kind::End) {
            error(peek().offset, "unexpected '" + peek().text + "'");
        }
    }

    [[noreturn]] void error(size_t offset, const std::string& message) const {
        fail("parse_error", src, offset, message);
    }

    // Used for turning offsets into positions in error messages; the parsing itself reads the
    // tokens.
    std::string_view src;
    const std::vector<Segment>& segments;
    const CallbackMap& callbacks;
    size_t index = 0;
    const std::vector<Token>* tokens = nullptr;
    size_t tokenIndex = 0;
    size_t operatorOffset = 0;
};

// ---- renderer

bool truthy(const json& value) {
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        // Reading a large unsigned number as int64_t may change its sign, but nonzero stays
        // nonzero, and only that is tested.
        return value.get<int64_t>() != 0;
    case json::value_t::number_float:
        return value.get<double>() != 0.0;
    case json::value_t::string:
        // Any non-empty string is true, "0" and "false" included.
        return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
        return !value.empty();
    default:
        // Null ends up here and counts as false.
        return false;
    }
}

// Used for the arithmetic error message, where the operator is one of four, so the default can
// stand for division.
const char* symbol(Op op) {
    switch (op) {
    case Op::Add:
        return "+";
    case Op::Sub:
        return "-";
    case Op::Mul:
        return "*";
    default:
        return "/";
    }
}

// Walks the finished tree and appends to one output string. It changes neither the tree nor the
// data; its only state is the stack of loop frames.
class Renderer {
  public:
    Renderer(std::string_view src, const json& data) : src(src), data(data) {}

    void run(const std::vector<NodePtr>& nodes, std::string& out) {
        for (const NodePtr& node : nodes) {
            switch (node->kind) {
            case Node::Kind::Text:
                out += node->text;
                break;
            case Node::Kind::Output: {
                // Kept in a variable of its own, because v may refer to a json stored inside it.
                const Value value = eval(*node->expr);
                const json& v = value.get();
                // Strings are appended byte for byte without quotes; any other value is written as
                // compact JSON. A list holding a therefore prints as ["a"], and null prints as the
                // word null.
                out += v.is_string() ? v.get_ref<const std::string&>()
                                     : v.dump(-1, ' ', false, json::error_handler_t::replace);
                break;
            }
            case Node::Kind::If:
                for (const Branch& branch : node->branches) {
                    // The first branch that holds is rendered and the break leaves the search, so
                    // later conditions are not evaluated and cannot raise errors. A null
                    // condition, the else, always holds.
                    if (!branch.condition || truthy(eval(*branch.condition).get())) {
                        run(branch.body, out);
                        break;
                    }
                }
                break;
            case Node::Kind::For:
                loop(*node, out);
                break;
            }
        }
    }

  private:
    // A value that points into the data, a loop frame or the tree, or a computed one it holds itself.
    struct Value {
        const json* ref = nullptr;
        json owned;
        // The choice is made on each call. A stored pointer to owned would go stale when the Value
        // is moved, for example into the vector that call() fills.
        const json& get() const { return ref ? *ref : owned; }
    };
    static Value own(json value) { return {nullptr, std::move(value)}; }

    // The names are references into the loop's node and value points into the list, so a frame is
    // usable only while loop() is running for that node.
    struct Frame {
        const std::string& keyName;
        const std::string& valueName;
        json key;
        const json* value;
        json loop;
    };

    void loop(const Node& node, std::string& out) {
        // Holds a computed list for the length of the loop, since the frame's value pointer leads
        // into it.
        const Value list = eval(*node.expr);
        const json& items = list.get();
        const bool overObject = !node.keyName.empty();
        if (overObject ? !items.is_object() : !items.is_array()) {
            error(node.expr->offset, std::string("cannot loop over ") + items.type_name() + ", " +
                                         (overObject ? "an object" : "an array") + " is needed");
        }
        // A deque keeps the outer frames in place while inner loops push theirs.
        const json* parentLoop = frames.empty() ? nullptr : &frames.back().loop;
        // Pushed after the list has been evaluated, so in "for x in x" the second x still means
        // the outer one.
        Frame& frame = frames.emplace_back(Frame{node.keyName, node.valueName, {}, nullptr, {}});
        const size_t count = items.size();
        size_t i = 0;
        for (auto it = items.begin(); it != items.end(); ++it, ++i) {
            if (overObject) {
                // The key is stored as a json string of the frame's own, so that lookup can return
                // a pointer to it as it does for values.
                frame.key = it.key();
            }
            frame.value = &*it;
            // Rebuilt on each pass. With three items index runs 0, 1, 2, and is_last becomes true
            // at 2, where i + 1 equals the count.
            frame.loop = {{"index", i}, {"index1", i + 1}, {"is_first", i == 0}, {"is_last", i + 1 == count}};
            if (parentLoop) {
                // A copy of the outer loop's object, including that one's own parent, so
                // loop.parent.parent works from a third level. The outer loop stands still while
                // this one runs, so the pointer taken before the loop stays right.
                frame.loop["parent"] = *parentLoop;
            }
            run(node.body, out);
        }
        frames.pop_back();
    }

    // The innermost loop variable of that name, else the data; null when a segment is missing.
    const json* lookup(const std::vector<std::string>& path) const {
        const json* current = nullptr;
        // Searched from the newest frame outwards, so an inner loop variable hides an outer one or
        // a data key of the same name. Within a frame a variable that is itself called "loop"
        // comes before the loop object.
        for (auto frame = frames.rbegin(); frame != frames.rend() && !current; ++frame) {
            if (path[0] == frame->valueName) {
                current = frame->value;
            } else if (path[0] == frame->keyName) {
                current = &frame->key;
            } else if (path[0] == "loop") {
                current = &frame->loop;
            }
        }
        if (!current) {
            // Data that is not an object has no names to offer, and then only loop variables can
            // be found.
            if (!data.is_object() || !data.contains(path[0])) {
                return nullptr;
            }
            current = &data[path[0]];
        }
        for (size_t i = 1; i < path.size(); ++i) {
            // Only objects are stepped into, so "a.0" finds the key "0" of an object but not the
            // first item of an array; at(a, 0) does that. The check must come before the indexing,
            // because operator[] on a const json needs a key that exists.
            if (!current->is_object() || !current->contains(path[i])) {
                return nullptr;
            }
            current = &(*current)[path[i]];
        }
        // A key whose value is JSON null is still found: the pointer leads to that null and is not
        // itself a null pointer.
        return current;
    }

    Value variable(const Expr& expr) const {
        const json* found = lookup(expr.path);
        if (!found) {
            error(expr.offset, "variable '" + expr.name + "' not found");
        }
        return {found, {}};
    }

    Value eval(const Expr& expr) {
        switch (expr.kind) {
        case Expr::Kind::Literal:
            // Literals and variables are returned by reference, without a copy. The tree and the
            // data both outlast the evaluation.
            return {&expr.literal, {}};
        case Expr::Kind::Variable:
            return variable(expr);
        case Expr::Kind::List: {
            json list = json::array();
            for (const ExprPtr& item : expr.args) {
                // Each item is copied into the new list, so the list does not depend on the values
                // it was made from.
                list.push_back(eval(*item).get());
            }
            return own(std::move(list));
        }
        case Expr::Kind::Call:
            return call(expr);
        case Expr::Kind::Unary:
            return unary(expr);
        case Expr::Kind::Binary:
            return binary(expr);
        }
        return {};
    }

    Value unary(const Expr& expr) {
        const Value operand = eval(*expr.args[0]);
        const json& v = operand.get();
        if (expr.op == Op::Not) {
            return own(!truthy(v));
        }
        // The smallest int64_t has no positive counterpart in that type, and negating it would
        // overflow. It goes on to the double case below, which gives 9223372036854775808 as a
        // float.
        if (v.is_number_integer() && v.get<int64_t>() != INT64_MIN) {
            return own(-v.get<int64_t>());
        }
        if (v.is_number()) {
            return own(-v.get<double>());
        }
        error(expr.offset, std::string("cannot negate ") + v.type_name());
    }

    Value binary(const Expr& expr) {
        const Value left = eval(*expr.args[0]);
        if (expr.op == Op::And || expr.op == Op::Or) {
            const bool l = truthy(left.get());
            // One test for both operators: a true left side settles "or", a false one settles
            // "and". The right side is then not evaluated, so a guard such as exists("a") and a >
            // 1 does not fail when a is missing. The result is a boolean, not one of the operands.
            if (l == (expr.op == Op::Or)) {
                return own(l);
            }
            return own(truthy(eval(*expr.args[1]).get()));
        }
        const Value right = eval(*expr.args[1]);
        const json& a = left.get();
        const json& b = right.get();
        switch (expr.op) {
        case Op::Eq:
            // These are the library's comparisons: 1 equals 1.0, and values of different types are
            // unequal, not an error. The ordering operators fall back on the library's order of
            // types in that case.
            return own(a == b);
        case Op::Ne:
            return own(a != b);
        case Op::Lt:
            return own(a < b);
        case Op::Le:
            return own(a <= b);
        case Op::Gt:
            return own(a > b);
        case Op::Ge:
            return own(a >= b);
        default:
            return own(arithmetic(expr, a, b));
        }
    }

    json arithmetic(const Expr& expr, const json& a, const json& b) const {
        // Only two strings are joined. Nothing is converted, so "a" + 1 falls through to the error
        // below.
        if (expr.op == Op::Add && a.is_string() && b.is_string()) {
            return a.get_ref<const std::string&>() + b.get_ref<const std::string&>();
        }
        if (!a.is_number() || !b.is_number()) {
            error(expr.offset, std::string("cannot apply '") + symbol(expr.op) + "' to " + a.type_name() +
                                   " and " + b.type_name());
        }
        if (expr.op == Op::Div) {
            if (b.get<double>() == 0.0) {
                error(expr.offset, "division by zero");
            }
            // Division is done in floating point even for integers: 7 / 2 is 3.5, and 6 / 2 is the
            // float 3.0, which at() does not accept as an index.
            return a.get<double>() / b.get<double>();
        }
        if (a.is_number_integer() && b.is_number_integer()) {
            const int64_t x = a.get<int64_t>();
            const int64_t y = b.get<int64_t>();
            int64_t result = 0;
            // Signed overflow is undefined in C++, so the compiler's checked operations are used,
            // which report it instead.
            const bool overflow = expr.op == Op::Add   ? __builtin_add_overflow(x, y, &result)
                                  : expr.op == Op::Sub ? __builtin_sub_overflow(x, y, &result)
                                                       : __builtin_mul_overflow(x, y, &result);
            if (!overflow) {
                return result;
            }
        }
        // Reached with a float operand, or with integers whose result did not fit.
        // 9223372036854775807 + 1 thus gives a float near 9.22e18 and not an error, at the cost of
        // exact digits.
        const double x = a.get<double>();
        const double y = b.get<double>();
        return expr.op == Op::Add ? x + y : expr.op == Op::Sub ? x - y : x * y;
    }

    Value call(const Expr& expr) {
        // The builtins come first because exists and default must decide for themselves what is
        // evaluated, while a callback gets all its arguments evaluated.
        switch (expr.builtin) {
        case Builtin::Exists: {
            const Value name = eval(*expr.args[0]);
            if (!name.get().is_string()) {
                error(expr.offset, "exists needs a string naming a variable");
            }
            // The argument is a string holding a path, so exists("a.b") looks for b inside a. A
            // value of null counts as existing.
            return own(lookup(splitPath(name.get().get<std::string>())) != nullptr);
        }
        case Builtin::Default: {
            const Expr& tested = *expr.args[0];
            // A plain variable is looked up directly, since eval would raise an error for a
            // missing one. The fallback is for missing names only: a variable that holds null is
            // returned as null.
            if (tested.kind == Expr::Kind::Variable) {
                if (const json* found = lookup(tested.path)) {
                    return {found, {}};
                }
                return eval(*expr.args[1]);
            }
            // Any other expression is evaluated as usual and its errors are not caught, so
            // default(at(a, 5), 0) still fails on a short array.
            return eval(tested);
        }
        case Builtin::At:
            return at(expr);
        case Builtin::Length: {
            const Value value = eval(*expr.args[0]);
            const json& v = value.get();
            if (v.is_string()) {
                // The length of a string is its number of bytes, so an accented letter that takes
                // two bytes in UTF-8 counts as 2.
                return own(v.get_ref<const std::string&>().size());
            }
            if (!v.is_array() && !v.is_object()) {
                error(expr.offset,
                      std::string("length needs a string, array or object, got ") + v.type_name());
            }
            return own(v.size());
        }
        case Builtin::None:
            break;
        }
        // Values stay in the vector while the callback holds pointers to them.
        std::vector<Value> values;
        values.reserve(expr.args.size());
        for (const ExprPtr& arg : expr.args) {
            values.push_back(eval(*arg));
        }
        Arguments args;
        // Pointers are taken only after the last value is stored, because a computed value lives
        // inside its vector element.
        for (const Value& value : values) {
            args.push_back(&value.get());
        }
        return own((*expr.callback)(args));
    }

    Value at(const Expr& expr) {
        Value container = eval(*expr.args[0]);
        const Value key = eval(*expr.args[1]);
        const json& c = container.get();
        const json& k = key.get();
        const json* element = nullptr;
        if (c.is_object() && k.is_string()) {
            const auto found = c.find(k.get_ref<const std::string&>());
            if (found == c.end()) {
                error(expr.offset, "key '" + k.get<std::string>() + "' not found");
            }
            element = &*found;
        } else if (c.is_array() && k.is_number_integer()) {
            const int64_t i = k.get<int64_t>();
            // Negative indexes do not count from the end; for three items 0 to 2 are accepted. The
            // range has to be checked here, since operator[] on a const array does not check it.
            if (i < 0 || static_cast<uint64_t>(i) >= c.size()) {
                error(expr.offset, "index " + std::to_string(i) + " out of range");
            }
            element = &c[static_cast<size_t>(i)];
        } else {
            error(expr.offset, std::string("at cannot index ") + c.type_name() + " with " + k.type_name());
        }
        // An element of referenced data can be handed on as a pointer, since that data outlives
        // this call. A computed container is destroyed on return, so its element has to be copied
        // out.
        if (container.ref) {
            return {element, {}};
        }
        return own(*element);
    }

    [[noreturn]] void error(size_t offset, const std::string& message) const {
        fail("render_error", src, offset, message);
    }

    std::string_view src;
    const json& data;
    // One frame for each loop that is running, the innermost at the back.
    std::deque<Frame> frames;
};

} // namespace

// The base class gets the full text with type and position, while the parts are also kept
// separately for a caller that wants to format them itself.
InjaError::InjaError(const std::string& type, const std::string& message, SourceLocation location)
    : std::runtime_error(describe(type, message, location)), type(type), message(message),
      location(location) {}

Environment::Environment() = default;

Environment::Environment(const std::string& globalPath) : globalPath(globalPath) {
    // "templates" becomes "templates/", because render_file simply joins the two strings. An empty
    // path stays empty, so file names are then relative to the working directory.
    if (!this->globalPath.empty() && this->globalPath.back() != '/') {
        this->globalPath += '/';
    }
}

std::string Environment::render(std::string_view input, const json& data) {
    const std::vector<Segment> segments = Lexer(input).run();
    // The whole template is parsed before anything is rendered, so a syntax error is raised even
    // when it stands behind text that could have been printed. The nodes refer to the callbacks
    // map, which must not change until the rendering is done.
    const std::vector<NodePtr> nodes = Parser(input, segments, callbacks).run();
    std::string out;
    // An error during rendering leaves by exception, and the partial output is dropped with out.
    Renderer(input, data).run(nodes, out);
    return out;
}

std::string Environment::render_file(const std::string& filename, const json& data) {
    const std::string path = globalPath + filename;
    std::string text;
    bool readable = false;
    try {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // bad() tells a failed read from an ordinary end of file. An empty file counts as
            // readable and renders as an empty string.
            readable = !in.bad();
        }
    } catch (const std::ios_base::failure&) {
        // A directory opens, and its first read throws from the stream buffer.
    }
    if (!readable) {
        // The position {0, 0} makes describe() leave it out, since no place in a template is
        // meant.
        throw InjaError("file_error", "failed accessing file at '" + path + "'", {0, 0});
    }
    return render(text, data);
}

void Environment::add_callback(const std::string& name, int numArgs, const CallbackFunction& callback) {
    // Registering the same name and count again replaces the earlier callback, while other counts
    // of that name stay. The count -1 is the key that resolve() tries for any number of arguments.
    callbacks[{name, numArgs}] = callback;
}

} // namespace tavl::tmpl
