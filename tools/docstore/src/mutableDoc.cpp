#include "mutableDoc.hpp"

#include <cstring>

#include "valueOrder.hpp"

namespace docstore {

MutableDoc::MutableDoc() { root_.kind = Node::Kind::Document; }

MutableDoc::MutableDoc(DocView doc) {
    root_.kind = Node::Kind::Value;
    std::memset(&root_.value, 0, sizeof root_.value);
    root_.value.value_type = BSON_TYPE_DOCUMENT;
    root_.value.value.v_doc.data = const_cast<std::uint8_t*>(doc.data);
    root_.value.value.v_doc.data_len = doc.len;
    expand(root_);
}

void MutableDoc::expand(Node& n) {
    if (n.kind != Node::Kind::Value) return;
    const bson_type_t t = n.value.value_type;
    if (t != BSON_TYPE_DOCUMENT && t != BSON_TYPE_ARRAY) return;
    n.kind = t == BSON_TYPE_DOCUMENT ? Node::Kind::Document : Node::Kind::Array;
    bson_iter_t it;
    if (!iterInit(&it, viewOf(n.value))) return;
    while (bson_iter_next(&it)) {
        Field f;
        f.key = std::string{iterKey(&it)};
        f.node.kind = Node::Kind::Value;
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
    for (Field& f : container.fields)
        if (f.key == key) return &f.node;
    return nullptr;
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
        Node* next = child(*cur, part);
        if (!next) {
            Node fresh;
            if (last) {
                fresh.kind = Node::Kind::Value;
                fresh.value = value;
            }
            if (cur->kind == Node::Kind::Array) {
                std::uint32_t index = 0;
                if (!isArrayIndex(part, index)) {
                    return makeError(ErrorCode::PathNotViable,
                                     "Cannot create field '" + part + "' in element {" + curKey + ": [...]}");
                }
                while (cur->fields.size() < index) {
                    Field pad;
                    pad.key = std::to_string(cur->fields.size());
                    pad.node.kind = Node::Kind::Value;
                    pad.node.value = nullValue();
                    cur->fields.push_back(std::move(pad));
                }
            }
            cur->fields.push_back(Field{part, std::move(fresh)});
            next = &cur->fields.back().node;
            if (last) return Error::none();
        } else if (last) {
            next->kind = Node::Kind::Value;
            next->fields.clear();
            next->value = value;
            return Error::none();
        }
        expand(*next);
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
            n->kind = Node::Kind::Value;
            n->fields.clear();
            n->value = nullValue();
        }
        return;
    }
    for (auto it = cur->fields.begin(); it != cur->fields.end(); ++it) {
        if (it->key == last) {
            cur->fields.erase(it);
            return;
        }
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
        if (array) klen = static_cast<int>(bson_uint32_to_string(index++, &key, buf, sizeof buf));
        switch (f.node.kind) {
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
