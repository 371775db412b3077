/*
 * Edits a BSON document as a tree of nodes and keeps a running byte count, so that an update past
 * the size limit is refused without serializing anything. A node starts as a raw value, and
 * expand() splits it into fields the first time a path goes through it. set(), unset() and get()
 * walk down from root_ with child(), expanding on the way, and the two that edit keep size_ in
 * step. build() then writes the tree out recursively.
 */
#include "mutableDoc.hpp"

#include <algorithm>
#include <cstring>

#include "valueOrder.hpp"

namespace docstore {
namespace {

// Documents with more fields than this find them through a hash map.
constexpr std::size_t kKeyedFields = 16;

std::int64_t digits(std::uint64_t n) {
    std::int64_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// The bytes of null elements at positions [from, to) of an array.
std::int64_t nullRunBytes(std::uint64_t from, std::uint64_t to) {
    // Works one key length at a time, since each null costs a type byte, its key and a terminator
    // but no value bytes. From 8 to 12, positions 8 and 9 cost 3 bytes each and 10 and 11 cost 4
    // each, 14 in all.
    std::int64_t bytes = 0;
    std::uint64_t decade = 10;
    for (std::int64_t d = 1; from < to; ++d, decade *= 10) {
        if (from >= decade) continue;
        const std::uint64_t end = std::min(to, decade);
        bytes += static_cast<std::int64_t>(end - from) * (2 + d);
        from = end;
    }
    return bytes;
}

Error tooLarge() {
    return makeError(ErrorCode::DocumentTooLargeAfterUpdate,
                     "Resulting document after update is larger than " + std::to_string(kMaxDocumentBytes));
}

}  // namespace

MutableDoc::MutableDoc() { root_.kind = Node::Kind::Document; }

MutableDoc::MutableDoc(DocView doc) {
    root_.kind = Node::Kind::Value;
    std::memset(&root_.value, 0, sizeof root_.value);
    root_.value.value_type = BSON_TYPE_DOCUMENT;
    root_.value.value.v_doc.data = const_cast<std::uint8_t*>(doc.data);
    root_.value.value.v_doc.data_len = doc.len;
    size_ = doc.len;
    expand(root_);
}

// Splits one level only: nested containers stay raw values until a path reaches them. Scalars
// remain Value, which is how callers learn that a path cannot go on.
void MutableDoc::expand(Node& n) {
    if (n.kind != Node::Kind::Value) return;
    const bson_type_t t = n.value.value_type;
    if (t != BSON_TYPE_DOCUMENT && t != BSON_TYPE_ARRAY) return;
    n.kind = t == BSON_TYPE_DOCUMENT ? Node::Kind::Document : Node::Kind::Array;
    bson_iter_t it;
    if (!iterInit(&it, viewOf(n.value))) return;
    while (bson_iter_next(&it)) {
        Field f;
        if (n.kind == Node::Kind::Document) f.key = std::string{iterKey(&it)};
        f.node.kind = Node::Kind::Value;
        // The struct is copied because bson_iter_value() returns a pointer into the iterator,
        // which the next step overwrites; the data it points to stays in the source document.
        f.node.value = *bson_iter_value(&it);
        n.fields.push_back(std::move(f));
    }
}

MutableDoc::Node* MutableDoc::child(Node& container, const std::string& key) {
    if (container.kind == Node::Kind::Array) {
        std::uint32_t index = 0;
        if (!isArrayIndex(key, index) || index >= container.fields.size()) return nullptr;
        return &container.fields[index].node;
    }
    // Only documents get here. fields shrinks only when it is cleared together with byKey, so a
    // document past the threshold keeps using the map, which append() and unset() keep current.
    if (container.fields.size() > kKeyedFields) {
        if (!container.byKey) {
            container.byKey = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = container.fields.size(); i-- > 0;)
                if (container.fields[i].node.kind != Node::Kind::Removed)
                    (*container.byKey)[container.fields[i].key] = i;  // the first of repeated keys wins
        }
        const auto at = container.byKey->find(key);
        return at == container.byKey->end() ? nullptr : &container.fields[at->second].node;
    }
    for (Field& f : container.fields)
        if (f.key == key && f.node.kind != Node::Kind::Removed) return &f.node;
    return nullptr;
}

void MutableDoc::append(Node& container, Field field) {
    // Runs before the push, while size() is still the position the field will get and field.key
    // has not been moved from.
    if (container.byKey) container.byKey->emplace(field.key, container.fields.size());
    container.fields.push_back(std::move(field));
}

std::int64_t MutableDoc::nodeBytes(const Node& n) {
    if (n.kind == Node::Kind::Value) return static_cast<std::int64_t>(valueBytes(n.value));
    // An empty container takes 5 bytes, a 4-byte length and a closing zero; each field adds a type
    // byte, its key with terminator, and its value.
    std::int64_t bytes = 5;
    for (std::size_t i = 0; i < n.fields.size(); ++i) {
        if (n.fields[i].node.kind == Node::Kind::Removed) continue;
        const std::int64_t key = n.kind == Node::Kind::Array ? digits(i) : static_cast<std::int64_t>(n.fields[i].key.size());
        bytes += 2 + key + nodeBytes(n.fields[i].node);
    }
    return bytes;
}

Error MutableDoc::grow(std::int64_t bytes) {
    // bytes may be negative, when a smaller value replaces a larger one. size_ changes only if the
    // total fits, so callers make their edit after this succeeds.
    if (size_ + bytes > static_cast<std::int64_t>(kMaxDocumentBytes)) return tooLarge();
    size_ += bytes;
    return Error::none();
}

Error MutableDoc::pathNotViable(const std::string& part, const std::string& key, const Node& n) {
    return makeError(ErrorCode::PathNotViable,
                     "Cannot create field '" + part + "' in element " + keyValueText(key, n.value));
}

Error MutableDoc::set(const FieldPath& path, const bson_value_t& value) {
    Node* cur = &root_;
    std::string curKey;
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        const std::string& part = path.parts[i];
        const bool last = i + 1 == path.parts.size();
        // A missing step before the last is created as an empty document of 5 bytes. Setting a.b
        // to an int32 in an empty document adds 2+1+5 for a, then 2+1+4 for b, taking size_ from 5
        // to 20.
        const std::int64_t freshBytes = last ? static_cast<std::int64_t>(valueBytes(value)) : 5;
        Node* next = child(*cur, part);
        if (!next) {
            Node fresh;
            if (last) {
                fresh.kind = Node::Kind::Value;
                // Copies the struct but not what it points to, so the caller's value bytes must
                // stay alive until build() has run.
                fresh.value = value;
            }
            if (cur->kind == Node::Kind::Array) {
                std::uint32_t index = 0;
                if (!isArrayIndex(part, index)) {
                    return makeError(ErrorCode::PathNotViable,
                                     "Cannot create field '" + part + "' in element {" + curKey + ": [...]}");
                }
                const std::size_t have = cur->fields.size();
                // Cannot wrap: child() finds nothing for a valid index only when it is at or past
                // the end. Index 5 in a 3-element array needs 2 nulls.
                if (index - have > kMaxArrayPadding)
                    return makeError(ErrorCode::CannotBackfillArray,
                                     "can't backfill more than " + std::to_string(kMaxArrayPadding) + " elements");
                if (Error e = grow(nullRunBytes(have, index) + 2 + digits(index) + freshBytes); !e.ok()) return e;
                cur->fields.reserve(index + 1);
                while (cur->fields.size() < index) {
                    Field pad;
                    pad.node.kind = Node::Kind::Value;
                    pad.node.value = nullValue();
                    cur->fields.push_back(std::move(pad));
                }
                cur->fields.push_back(Field{{}, std::move(fresh)});
            } else {
                if (Error e = grow(2 + static_cast<std::int64_t>(part.size()) + freshBytes); !e.ok()) return e;
                append(*cur, Field{part, std::move(fresh)});
            }
            // Taken after the push, which may have moved the vector's nodes.
            next = &cur->fields.back().node;
            if (last) return Error::none();
        } else if (last) {
            // Only the difference in value size counts, as the type byte and key stay. The old
            // size has to be read before the fields are cleared.
            if (Error e = grow(freshBytes - nodeBytes(*next)); !e.ok()) return e;
            next->kind = Node::Kind::Value;
            next->fields.clear();
            next->byKey.reset();
            next->value = value;
            return Error::none();
        }
        expand(*next);
        // parts[i + 1] exists, since both branches above return on the last part.
        if (next->kind == Node::Kind::Value) return pathNotViable(path.parts[i + 1], part, *next);
        cur = next;
        curKey = part;
    }
    return Error::none();
}

void MutableDoc::unset(const FieldPath& path) {
    Node* cur = &root_;
    for (std::size_t i = 0; i + 1 < path.parts.size(); ++i) {
        Node* next = child(*cur, path.parts[i]);
        if (!next) return;
        expand(*next);
        if (next->kind == Node::Kind::Value) return;
        cur = next;
    }
    const std::string& last = path.parts.back();
    if (cur->kind == Node::Kind::Array) {
        if (Node* n = child(*cur, last)) {
            // The element keeps its slot, so later positions do not shift; only its value bytes
            // go, a null having none.
            size_ -= nodeBytes(*n);
            n->kind = Node::Kind::Value;
            n->fields.clear();
            n->byKey.reset();
            n->value = nullValue();
        }
        return;
    }
    // Marked rather than erased, so that many unsets on a wide document stay linear.
    if (Node* n = child(*cur, last)) {
        size_ -= 2 + static_cast<std::int64_t>(last.size()) + nodeBytes(*n);
        n->kind = Node::Kind::Removed;
        n->fields.clear();
        n->byKey.reset();
        // child() returns what the map holds without checking for Removed, so a stale entry would
        // hand back a field that write() skips.
        if (cur->byKey) cur->byKey->erase(last);
    }
}

const bson_value_t* MutableDoc::get(const FieldPath& path) {
    Node* cur = &root_;
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        Node* next = child(*cur, path.parts[i]);
        if (!next) return nullptr;
        if (i + 1 == path.parts.size()) return next->kind == Node::Kind::Value ? &next->value : nullptr;
        expand(*next);
        if (next->kind == Node::Kind::Value) return nullptr;
        cur = next;
    }
    return nullptr;
}

void MutableDoc::write(const Node& n, bson_t* out) {
    const bool array = n.kind == Node::Kind::Array;
    std::uint32_t index = 0;
    for (const Field& f : n.fields) {
        char buf[16];
        const char* key = f.key.c_str();
        int klen = static_cast<int>(f.key.size());
        // Array keys are made afresh from the position, whatever they were in the source.
        if (array) klen = static_cast<int>(bson_uint32_to_string(index++, &key, buf, sizeof buf));
        switch (f.node.kind) {
            case Node::Kind::Removed: break;
            case Node::Kind::Value: bson_append_value(out, key, klen, &f.node.value); break;
            case Node::Kind::Document: {
                bson_t child;
                bson_append_document_begin(out, key, klen, &child);
                write(f.node, &child);
                bson_append_document_end(out, &child);
                break;
            }
            case Node::Kind::Array: {
                bson_t child;
                bson_append_array_begin(out, key, klen, &child);
                write(f.node, &child);
                bson_append_array_end(out, &child);
                break;
            }
        }
    }
}

BsonPtr MutableDoc::build() const {
    BsonPtr out = newBson();
    write(root_, out.get());
    return out;
}

}  // namespace docstore
