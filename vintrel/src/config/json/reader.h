// The strict JSON reader behind the JSON configuration.
//
// nlohmann's SAX parser checks the grammar; on top of it we keep a flat document of our own,
// because the configuration needs what a plain DOM loses: a key given twice in one record is an
// error, integers keep their exact kind (80, 80.0 and -0 differ), every value keeps its byte range
// so that the exact text of a settings value can be read again as a document of its own, and every
// error names the line and column where reading stopped. The document is flat (no recursion to
// build or free it), so deep nesting inside skipped values costs no stack.
//
// Records are read through a Schema: the record's name for messages ("struct Log") and its fields
// in declaration order, each with its key, whether it is required, and how its value is read.
// A record may be written as an object or as an array of its values in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vintrel::config::json {

// Where a value stands in the whole configuration: its path ("outbounds[2].settings", empty for
// the document itself) and the line and column where its text starts. A value read again as a
// document of its own names its warnings from there. Where a value stands is no part of what it
// says: places compare equal.
struct DocumentPlace {
    std::string path;
    std::size_t line = 1;
    std::size_t column = 1;

    friend bool operator==(const DocumentPlace&, const DocumentPlace&) { return true; }
};

// The exact text of one JSON value, kept for a second reading.
struct RawJson {
    std::string text;
    DocumentPlace place;

    friend bool operator==(const RawJson&, const RawJson&) = default;
};

// What the reader passed over, each "line L column C: ...", in reading order.
using Warnings = std::vector<std::string>;

// Records and lists read into the model may nest this deep, the root value being level 1.
inline constexpr std::size_t kMaxDepth = 127;

enum class NodeKind : std::uint8_t {
    Null,
    Boolean,
    Unsigned,  // a non-negative integer that fits in 64 bits
    Negative,  // an integer with a leading minus ("-0" too)
    Float,     // a fraction, an exponent, or an integer beyond 64 bits
    String,
    Array,
    Object,
};

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

struct Node {
    NodeKind kind = NodeKind::Null;
    // Containers: false until their closing bracket has been read (a syntax error cut them off).
    bool closed = true;
    bool boolean = false;
    NodeId first_child = kNoNode;
    NodeId next_sibling = kNoNode;
    std::uint32_t key = 0;     // index of the member name, for members of an object
    std::uint32_t string = 0;  // index of the decoded text, for strings
    std::uint64_t number = 0;  // for Unsigned
    std::size_t begin = 0;     // byte range of the value in the text
    std::size_t end = 0;
};

// A reading failure: the description and the byte offset where reading stopped.
struct ReadFailure {
    std::size_t pos = 0;
    std::string message;
};

class Document {
public:
    // Never fails by itself: a syntax error is kept together with everything read before it,
    // so that an earlier error of the records can still be reported first.
    static Document parse(std::string_view text);

    std::string_view text() const { return text_; }
    NodeId root() const { return root_; }
    const Node& node(NodeId id) const { return nodes_[id]; }
    const std::string& string(std::uint32_t index) const { return strings_[index]; }
    std::string_view slice(const Node& n) const { return text_.substr(n.begin, n.end - n.begin); }
    const std::optional<ReadFailure>& syntax_error() const { return syntax_error_; }

private:
    friend class DocumentBuilder;

    std::string_view text_;
    std::vector<Node> nodes_;
    std::vector<std::string> strings_;
    NodeId root_ = kNoNode;
    std::optional<ReadFailure> syntax_error_;
};

// Walks a document into records. The first failure is kept; every reading function returns
// false once it is set.
class Reader {
public:
    explicit Reader(const Document& doc, DocumentPlace place = {}, Warnings* warnings = nullptr)
        : doc_(doc), place_(std::move(place)), warnings_(warnings) {}

    const Document& doc() const { return doc_; }
    const Node& node(NodeId id) const { return doc_.node(id); }

    // Always returns false, so that callers can `return r.fail(...)`.
    bool fail(std::size_t pos, std::string message);
    bool invalid_type(NodeId id, std::string_view expected);
    bool invalid_value(NodeId id, std::string_view expected);
    // The value was cut off by the syntax error, which is then the one reported.
    bool cut_off();

    // Counts one level of nesting for a record, list or map being entered; fails past kMaxDepth.
    bool enter(NodeId id);
    void leave() { --depth_; }

    // The failure to report: the records' first problem unless the syntax broke off earlier.
    // Messages end with " at line L column C".
    std::optional<std::string> failure() const;

    // The path of the value being read: a member's key or a list item's index is added while its
    // value is read.
    void push_key(std::string_view key);
    void push_index(std::size_t index);
    void pop() { path_.pop_back(); }

    // Where the value `id` stands in the whole configuration.
    DocumentPlace place_of(NodeId id) const;
    // A member that no field of the record takes: warned with its path, the reading goes on.
    void unknown_key(NodeId member, std::string_view key);

private:
    std::string describe(NodeId id) const;
    // Line and column of a byte of this document, counted from its own start.
    std::pair<std::size_t, std::size_t> line_column(std::size_t pos) const;

    const Document& doc_;
    DocumentPlace place_;
    Warnings* warnings_;
    std::vector<std::string> path_;
    std::size_t depth_ = 0;
    std::optional<ReadFailure> failure_;
    bool cut_off_ = false;
};

template <class T>
struct FieldSpec {
    std::string_view key;
    bool required = false;
    // Reads a value that is not null into the record.
    std::function<bool(Reader&, NodeId, T&)> read;
};

template <class T>
struct Schema {
    std::string_view name;  // "struct Log"
    std::vector<FieldSpec<T>> fields;
};

// Every record type has a `schema_of(std::type_identity<T>)` next to it, found by argument-
// dependent lookup; it is built once.
template <class T>
struct RecordSchema {
    static const Schema<T>& get() {
        static const Schema<T> schema = schema_of(std::type_identity<T>{});
        return schema;
    }
};

bool read_value(Reader& r, NodeId id, std::string& out);
bool read_value(Reader& r, NodeId id, bool& out);
bool read_value(Reader& r, NodeId id, std::uint16_t& out);
bool read_value(Reader& r, NodeId id, std::uint32_t& out);
bool read_value(Reader& r, NodeId id, RawJson& out);
template <class T>
bool read_value(Reader& r, NodeId id, std::vector<T>& out);
template <class T>
bool read_value(Reader& r, NodeId id, std::map<std::string, T>& out);
template <class T>
bool read_value(Reader& r, NodeId id, T& out);

template <class T>
bool read_value(Reader& r, NodeId id, std::vector<T>& out) {
    const Node& n = r.node(id);
    if (n.kind != NodeKind::Array) return r.invalid_type(id, "a sequence");
    if (!r.enter(id)) return false;
    for (NodeId c = n.first_child; c != kNoNode; c = r.node(c).next_sibling) {
        T item{};
        r.push_index(out.size());
        if (!read_value(r, c, item)) return false;
        r.pop();
        out.push_back(std::move(item));
    }
    r.leave();
    return n.closed || r.cut_off();
}

// A member name given twice keeps the later value.
template <class T>
bool read_value(Reader& r, NodeId id, std::map<std::string, T>& out) {
    const Node& n = r.node(id);
    if (n.kind != NodeKind::Object) return r.invalid_type(id, "a map");
    if (!r.enter(id)) return false;
    for (NodeId c = n.first_child; c != kNoNode; c = r.node(c).next_sibling) {
        T item{};
        if (!read_value(r, c, item)) return false;
        out.insert_or_assign(r.doc().string(r.node(c).key), std::move(item));
    }
    r.leave();
    return n.closed || r.cut_off();
}

// Message texts shared by the record readers.
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t got, std::string_view name, std::size_t fields);

template <class T>
bool read_record(Reader& r, NodeId id, T& out, const Schema<T>& schema) {
    const Node& n = r.node(id);
    const auto& fields = schema.fields;
    if (n.kind == NodeKind::Object) {
        if (!r.enter(id)) return false;
        std::vector<bool> seen(fields.size(), false);
        for (NodeId c = n.first_child; c != kNoNode; c = r.node(c).next_sibling) {
            const auto& key = r.doc().string(r.node(c).key);
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != key) ++i;
            if (i == fields.size()) {
                r.unknown_key(c, key);
                continue;
            }
            if (seen[i]) return r.fail(r.node(c).begin, duplicate_field(key));
            seen[i] = true;
            if (r.node(c).kind == NodeKind::Null && !fields[i].required) continue;
            r.push_key(key);
            if (!fields[i].read(r, c, out)) return false;
            r.pop();
        }
        if (!n.closed) return r.cut_off();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return r.fail(n.end - 1, missing_field(fields[i].key));
        r.leave();
        return true;
    }
    if (n.kind == NodeKind::Array) {
        if (!r.enter(id)) return false;
        NodeId c = n.first_child;
        for (std::size_t i = 0; i < fields.size(); ++i, c = r.node(c).next_sibling) {
            if (c == kNoNode) {
                if (!n.closed) return r.cut_off();
                return r.fail(n.end - 1, invalid_length(i, schema.name, fields.size()));
            }
            if (r.node(c).kind == NodeKind::Null && !fields[i].required) continue;
            r.push_key(fields[i].key);
            if (!fields[i].read(r, c, out)) return false;
            r.pop();
        }
        if (c != kNoNode) return r.fail(r.node(c).begin, "trailing characters");
        if (!n.closed) return r.cut_off();
        r.leave();
        return true;
    }
    return r.invalid_type(id, schema.name);
}

template <class T>
bool read_value(Reader& r, NodeId id, T& out) {
    return read_record(r, id, out, RecordSchema<T>::get());
}

// Field makers for schemas: an optional member is not given when absent or null.
template <class T, class M>
FieldSpec<T> optional_field(std::string_view key, std::optional<M> T::*member) {
    return {key, false, [member](Reader& r, NodeId id, T& out) {
                M value{};
                if (!read_value(r, id, value)) return false;
                out.*member = std::move(value);
                return true;
            }};
}

template <class T, class M>
FieldSpec<T> required_field(std::string_view key, M T::*member) {
    return {key, true,
            [member](Reader& r, NodeId id, T& out) { return read_value(r, id, out.*member); }};
}

// Reads one whole text as T; the failure message ends with the line and column. A text that is a
// value of a larger one says where it stands there, so that its warnings name that place.
template <class T>
std::expected<T, std::string> read_document(std::string_view text, DocumentPlace place = {},
                                            Warnings* warnings = nullptr) {
    const Document doc = Document::parse(text);
    Reader r(doc, std::move(place), warnings);
    T out{};
    if (doc.root() != kNoNode) read_value(r, doc.root(), out);
    if (auto failure = r.failure()) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace vintrel::config::json
