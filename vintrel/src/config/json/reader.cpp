/*
 * Builds the flat node list of a Document from JSON text and gives a Reader its failures, warnings
 * and basic value readers. Document::parse runs nlohmann's SAX parser over iterators that write
 * their progress into one counter, and DocumentBuilder combines that counter with the text to give
 * nodes their byte ranges. A syntax error is stored beside the nodes built so far, so a Reader can
 * still walk them. The Reader keeps its first failure, and failure() weighs it against the syntax
 * error to choose the one to report. Nodes hold offsets into the caller's text, which has to
 * outlive the Document.
 */
#include "config/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "config/text.h"

namespace vintrel::config::json {

namespace {

// nlohmann's lexer reads the text one byte at a time through this iterator, which publishes how
// far it got: that is how the builder learns where each value ends.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* base, const char* p, std::size_t* read)
        : base_(base), p_(p), read_(read) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        *read_ = static_cast<std::size_t>(p_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

private:
    const char* base_;
    const char* p_;
    // Copies share this counter, so the count still reaches the builder when the parser works on
    // its own copy of the iterator.
    std::size_t* read_;
};

// Has to match the whitespace the lexer skips, or value_begin() would stop on a different byte
// than the lexer did.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// nlohmann's description without its exception id and position prefix, and without the
// "last read" echo, which could repeat a secret of the document.
std::string syntax_description(std::string_view what) {
    if (const auto col = what.find("column "); col != std::string_view::npos) {
        if (const auto colon = what.find(": ", col); colon != std::string_view::npos)
            what.remove_prefix(colon + 2);
    }
    std::string out(what);
    constexpr std::string_view echo = "; last read: '";
    if (const auto from = out.find(echo); from != std::string::npos) {
        const auto to = out.find("'; expected ", from + echo.size());
        // `to` is the closing quote of the echo, so the quote goes too and the rest stays: "bad;
        // last read: 'ab'; expected ']'" becomes "bad; expected ']'". With no expectation after
        // it, everything from the echo on is erased.
        out.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
    }
    return out;
}

}  // namespace

// The SAX handler: appends one node per value, linking each to its parent's previous child.
class DocumentBuilder {
public:
    using json = nlohmann::json;

    // `read` is held by reference: it changes between events, and a copy would stay at 0.
    DocumentBuilder(Document& doc, const std::size_t& read) : doc_(doc), read_(read) {}

    bool null() { return scalar(NodeKind::Null, 4); }
    bool boolean(bool v) {
        const NodeId id = scalar(NodeKind::Boolean, v ? 4 : 5);
        if (id != kNoNode) doc_.nodes_[id].boolean = v;
        return true;
    }
    // The number itself is dropped: the kind alone makes read_unsigned() refuse it, and messages
    // quote the digits from the text.
    bool number_integer(json::number_integer_t) { return scalar(NodeKind::Negative, 0); }
    bool number_unsigned(json::number_unsigned_t v) {
        const NodeId id = scalar(NodeKind::Unsigned, 0);
        if (id != kNoNode) doc_.nodes_[id].number = v;
        return true;
    }
    bool number_float(json::number_float_t, const std::string&) {
        return scalar(NodeKind::Float, 0);
    }
    bool string(std::string& v) {
        const NodeId id = scalar(NodeKind::String, 0);
        if (id != kNoNode) doc_.nodes_[id].string = keep(std::move(v));
        return true;
    }
    bool binary(json::binary_t&) { return true; }  // not produced by the JSON parser

    bool start_object(std::size_t) { return open(NodeKind::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(NodeKind::Array); }
    bool end_array() { return close(); }

    // A key gets no node. Its text waits in pending_key_ until add() stores the member's value,
    // which happens before any key nested in that value can overwrite it.
    bool key(std::string& k) {
        cursor_ = read_;
        if (unstored_ == 0) pending_key_ = keep(std::move(k));
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        const std::string what = ex.what();
        const bool at_end = what.find("unexpected end of input") != std::string::npos;
        ReadFailure f;
        // Points at the last byte the lexer took, or just past the text when the input ran out;
        // the test for 0 keeps the subtraction from wrapping.
        f.pos = at_end || read_ == 0 ? read_ : read_ - 1;
        // A root with no container left open means the document was already complete, so the error
        // lies in what follows it.
        if (doc_.root_ != kNoNode && open_.empty() && unstored_ == 0)
            f.message = "trailing characters";
        else
            f.message = syntax_description(what);
        doc_.syntax_error_ = std::move(f);
        return false;
    }

private:
    // Remembering the last child lets add() append a sibling without walking the list.
    struct Open {
        NodeId node;
        NodeId last_child;
    };

    // Lets containers through to level 128, one past kMaxDepth, so that Reader::enter() has a node
    // whose position it can report. What lies deeper is only counted in unstored_.
    bool storing() const { return unstored_ == 0 && open_.size() <= kMaxDepth; }

    std::uint32_t keep(std::string s) {
        doc_.strings_.push_back(std::move(s));
        return static_cast<std::uint32_t>(doc_.strings_.size() - 1);
    }

    // Where the value that is being reported starts: after the blanks and the one separator
    // that follow the last token whose end is known.
    std::size_t value_begin() const {
        // In `{"a": 80}` the key leaves cursor_ at 4; the colon and the blank are skipped, so the
        // value begins at 6. read_ is 9 by then, because the lexer needed the brace to see that
        // the number had ended, so scalar() scans from 6 to find the end at 8.
        const auto text = doc_.text_;
        std::size_t p = cursor_;
        while (p < text.size() && is_blank(text[p])) ++p;
        if (p < text.size() && (text[p] == ',' || text[p] == ':')) ++p;
        while (p < text.size() && is_blank(text[p])) ++p;
        return p;
    }

    // Links are ids, not pointers, because push_back may move the nodes. A container has to be
    // added before it is pushed on open_, or it would become its own child.
    NodeId add(Node n) {
        const auto id = static_cast<NodeId>(doc_.nodes_.size());
        if (!open_.empty()) {
            auto& parent = open_.back();
            if (doc_.nodes_[parent.node].kind == NodeKind::Object) n.key = pending_key_;
            if (parent.last_child == kNoNode)
                doc_.nodes_[parent.node].first_child = id;
            else
                doc_.nodes_[parent.last_child].next_sibling = id;
            parent.last_child = id;
        } else {
            doc_.root_ = id;
        }
        doc_.nodes_.push_back(n);
        return id;
    }

    // `length` is the literal's length, or 0 where the end must be found in the text.
    NodeId scalar(NodeKind kind, std::size_t length) {
        const auto text = doc_.text_;
        const std::size_t begin = value_begin();
        std::size_t end = read_;
        if (length != 0) {
            end = begin + length;
        } else if (kind != NodeKind::String) {
            // The lexer has read one byte past a number; find its end from its start.
            end = begin;
            while (end < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
                ++end;
        }
        cursor_ = end;
        if (!storing()) return kNoNode;
        Node n;
        n.kind = kind;
        n.begin = begin;
        n.end = end;
        return add(n);
    }

    bool open(NodeKind kind) {
        cursor_ = read_;
        if (!storing()) {
            ++unstored_;
            return true;
        }
        Node n;
        n.kind = kind;
        n.closed = false;
        n.begin = read_ - 1;
        // Provisional: a container that a syntax error cuts off keeps this end and stays unclosed;
        // close() sets the real one.
        n.end = doc_.text_.size();
        const NodeId id = add(n);
        open_.push_back({id, kNoNode});
        return true;
    }

    bool close() {
        cursor_ = read_;
        // Containers close innermost first, and the uncounted levels of open_ lie outside the
        // unstored ones, so these are used up before open_ is popped.
        if (unstored_ > 0) {
            --unstored_;
            return true;
        }
        auto& n = doc_.nodes_[open_.back().node];
        n.closed = true;
        n.end = read_;
        open_.pop_back();
        return true;
    }

    Document& doc_;
    const std::size_t& read_;
    std::vector<Open> open_;
    std::size_t unstored_ = 0;  // open containers too deep to be kept
    // End of the last token reported. Commas and colons raise no event, so value_begin() has to
    // step over them.
    std::size_t cursor_ = 0;
    std::uint32_t pending_key_ = 0;
};

Document Document::parse(std::string_view text) {
    Document doc;
    doc.text_ = text;
    // nlohmann skips a byte-order mark; a configuration must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        doc.syntax_error_ = ReadFailure{0, "expected value"};
        return doc;
    }
    std::size_t read = 0;
    DocumentBuilder builder(doc, read);
    const CountingIterator first(text.data(), text.data(), &read);
    const CountingIterator last(text.data(), text.data() + text.size(), &read);
    // The result can be ignored, since parse_error() has already put any syntax error into doc.
    nlohmann::json::sax_parse(first, last, &builder);
    return doc;
}

bool Reader::fail(std::size_t pos, std::string message) {
    // After cut_off() later failures are dropped too, which leaves the syntax error as the one to
    // report.
    if (!failure_ && !cut_off_) failure_ = ReadFailure{pos, std::move(message)};
    return false;
}

bool Reader::cut_off() {
    if (!failure_) cut_off_ = true;
    return false;
}

std::string Reader::describe(NodeId id) const {
    const Node& n = node(id);
    switch (n.kind) {
        case NodeKind::Null: return "null";
        case NodeKind::Boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
        case NodeKind::Unsigned:
        // Quoted from the text, so the user sees the number as written: `1e3` is not turned into
        // 1000.
        case NodeKind::Negative: return fmt::format("integer `{}`", doc_.slice(n));
        case NodeKind::Float: return fmt::format("floating point `{}`", doc_.slice(n));
        case NodeKind::String:
            // The text itself is not repeated: it may be a password in the wrong place.
            return "string";
        case NodeKind::Array: return "sequence";
        case NodeKind::Object: return "map";
    }
    return "value";
}

bool Reader::invalid_type(NodeId id, std::string_view expected) {
    return fail(node(id).begin,
                fmt::format("invalid type: {}, expected {}", describe(id), expected));
}

bool Reader::invalid_value(NodeId id, std::string_view expected) {
    return fail(node(id).begin,
                fmt::format("invalid value: {}, expected {}", describe(id), expected));
}

bool Reader::enter(NodeId id) {
    // Level 127 passes and 128 fails. The count is not taken back on failure, because a failed
    // Reader does not recover.
    if (++depth_ > kMaxDepth) return fail(node(id).begin, "recursion limit exceeded");
    return true;
}

std::pair<std::size_t, std::size_t> Reader::line_column(std::size_t pos) const {
    const auto text = doc_.text();
    const auto before = text.substr(0, std::min(pos, text.size()));
    const auto line = static_cast<std::size_t>(1 + std::count(before.begin(), before.end(), '\n'));
    const auto nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    return {line, before.size() - line_start + 1};
}

void Reader::push_key(std::string_view key) {
    // The dot is left out only for the first key of a whole document; below
    // "outbounds[2].settings" the first key becomes ".address".
    path_.push_back(fmt::format("{}{}", path_.empty() && place_.path.empty() ? "" : ".", key));
}

void Reader::push_index(std::size_t index) {
    path_.push_back(fmt::format("[{}]", index));
}

DocumentPlace Reader::place_of(NodeId id) const {
    DocumentPlace p;
    p.path = place_.path;
    for (const auto& segment : path_) p.path += segment;
    const auto [line, column] = line_column(node(id).begin);
    p.line = place_.line + line - 1;
    p.column = line == 1 ? place_.column + column - 1 : column;
    return p;
}

void Reader::unknown_key(NodeId member, std::string_view key) {
    if (!warnings_) return;
    // The key is pushed just for place_of(), which builds the path from the current segments. The
    // position reported is that of the member's value, not of its key.
    push_key(key);
    const auto p = place_of(member);
    pop();
    warnings_->push_back(fmt::format("line {} column {}: unknown key \"{}\"; ignored", p.line,
                                     p.column, printable(p.path)));
}

std::optional<std::string> Reader::failure() const {
    const auto& syntax = doc_.syntax_error();
    const ReadFailure* f = nullptr;
    // The earlier problem in the text wins: a record failure at byte 12 is reported ahead of a
    // syntax error at byte 40. On equal positions the syntax error is chosen.
    if (failure_ && (!syntax || failure_->pos < syntax->pos))
        f = &*failure_;
    else if (syntax)
        f = &*syntax;
    else if (failure_)
        f = &*failure_;
    if (!f) return std::nullopt;
    // Counted from the start of this document, without place_, unlike the warnings.
    const auto [line, column] = line_column(f->pos);
    return fmt::format("{} at line {} column {}", f->message, line, column);
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string invalid_length(std::size_t got, std::string_view name, std::size_t fields) {
    return fmt::format("invalid length {}, expected {} with {} elements", got, name, fields);
}

bool read_value(Reader& r, NodeId id, std::string& out) {
    const Node& n = r.node(id);
    if (n.kind != NodeKind::String) return r.invalid_type(id, "a string");
    out = r.doc().string(n.string);
    return true;
}

bool read_value(Reader& r, NodeId id, bool& out) {
    const Node& n = r.node(id);
    if (n.kind != NodeKind::Boolean) return r.invalid_type(id, "a boolean");
    out = n.boolean;
    return true;
}

namespace {

template <class U>
bool read_unsigned(Reader& r, NodeId id, U& out, std::string_view name) {
    const Node& n = r.node(id);
    switch (n.kind) {
        case NodeKind::Unsigned:
            // Compared in 64 bits before narrowing, so 70000 read as u16 is refused instead of
            // becoming 4464.
            if (n.number > std::numeric_limits<U>::max()) return r.invalid_value(id, name);
            out = static_cast<U>(n.number);
            return true;
        // "-0" lands here as well and is refused, although its value would fit.
        case NodeKind::Negative: return r.invalid_value(id, name);
        case NodeKind::Float:
            // An integer beyond 64 bits arrives as a float: it is out of range, not a fraction.
            if (r.doc().slice(n).find_first_of(".eE") == std::string_view::npos)
                return r.fail(n.begin, fmt::format("invalid value: integer `{}`, expected {}",
                                                   r.doc().slice(n), name));
            return r.invalid_type(id, name);
        default: return r.invalid_type(id, name);
    }
}

}  // namespace

bool read_value(Reader& r, NodeId id, std::uint16_t& out) {
    return read_unsigned(r, id, out, "u16");
}

bool read_value(Reader& r, NodeId id, std::uint32_t& out) {
    return read_unsigned(r, id, out, "u32");
}

bool read_value(Reader& r, NodeId id, RawJson& out) {
    const Node& n = r.node(id);
    // An unclosed value's range runs to the end of the text, so its slice would not be one JSON
    // value.
    if (!n.closed) return r.cut_off();
    // Copied, so the record does not depend on the source text. The slice also holds levels too
    // deep to have nodes, and a second reading counts its depth afresh.
    out.text = std::string(r.doc().slice(n));
    out.place = r.place_of(id);
    return true;
}

}  // namespace vintrel::config::json
