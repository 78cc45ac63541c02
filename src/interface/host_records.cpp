/*
 * Copies the module's C++ values into the C records the host reads, and releases those copies
 * again. Two allocators are in use: getValue's text comes from new[] and goes back through
 * delete[], while the other texts come from malloc and go back through free, so each give function
 * must stay paired with its own release function. Copies are held by owning pointers until the
 * last allocation has succeeded and only then released into the record, so an exception leaks
 * nothing.
 */
#include "interface/host_records.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>

namespace {

struct CFree {
    void operator()(char* text) const { std::free(text); }
};
// A text the host releases with free().
using CText = std::unique_ptr<char, CFree>;

// One extra byte holds the terminator, so "abc" takes 4 bytes. An empty text still gives a
// non-null pointer to "", which keeps it distinct from no text.
CText cText(std::string_view text) {
    CText copy(static_cast<char*>(std::malloc(text.size() + 1)));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy.get(), text.data(), text.size());
    copy.get()[text.size()] = '\0';
    return copy;
}

// A value's text, which freeValue releases with delete[].
std::unique_ptr<char[]> valueText(std::string_view text) {
    auto array = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(array.get(), text.data(), text.size());
    array[text.size()] = '\0';
    return array;
}

// Joins several lambdas into one callable, so that std::visit picks the case by the type the value
// holds.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// Spelled out: not every compiler deduces an aggregate's arguments on its own yet.
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

namespace HostRecords {

void giveValue(const KeyValue& value, ConfigValue& out) {
    std::visit(Overloaded{[&out](std::monostate) { out.type = NoValue; },
                          [&out](int32_t number) {
                              out.type = Integer;
                              out.integer = number;
                          },
                          [&out](std::string_view text) {
                              // The copy is made before type changes: if it throws, the record
                              // does not claim a text it lacks.
                              out.text = valueText(text).release();
                              out.type = Text;
                          },
                          [&out](const std::string& text) {
                              out.text = valueText(text).release();
                              out.type = Text;
                          }},
               value);
}

// The type alone decides, since giveValue leaves the text pointer untouched for other types.
// Nothing is reset here, so call it once for each filled value.
void releaseValue(ConfigValue& value) {
    if (value.type == Text) {
        delete[] value.text;
    }
}

void giveEntry(const ChildEntry& child, ConfigKey& entry) {
    CText path = cText(child.path);
    // If this second copy throws, path still owns the first and frees it.
    CText content = child.content ? cText(*child.content) : nullptr;
    entry.section = child.section;
    entry.path = path.release();
    if (content != nullptr) {
        entry.contentText = content.release();
    }
    if (child.empty) {
        entry.valueType = NoValue;
    }
}

void releaseEntry(ConfigKey& entry) {
    std::free(const_cast<char*>(entry.path));
}

void giveChange(const KeyChange& change, ConfigKeyChange& out) {
    CText path = cText(change.path);
    CText text = change.text ? cText(*change.text) : nullptr;
    out.section = change.section;
    out.change = change.change;
    // Must come before text.release() below, which empties the pointer. An empty text is non-null
    // and so counts as Text.
    out.valueType = text != nullptr ? Text : NoValue;
    out.path = path.release();
    out.text = text.release();
}

void releaseChange(ConfigKeyChange& change) {
    std::free(const_cast<char*>(change.path));
    std::free(const_cast<char*>(change.text));
}

void giveReading(const StoredValue& stored, ConfigValueReading& reading) {
    // Starts zeroed, so a key without a value gives a null text, which free accepts, and a text
    // that is no integer gives a zero reading.
    ConfigValueReading result{};
    result.valueType = stored.hasValue ? CFG_TEXT : CFG_NO_VALUE;
    if (stored.reading.isInteger) {
        result.reading = CFG_READING_INTEGER;
        result.integer = stored.reading.number;
        if (stored.reading.isCanonical) {
            result.reading |= CFG_READING_CANONICAL;
        }
    }
    if (stored.hasValue) {
        // The only step that can throw; the host's record is assigned after it.
        result.text = cText(stored.text).release();
    }
    reading = result;
}

void releaseReading(ConfigValueReading& reading) {
    std::free(const_cast<char*>(reading.text));
}

char* givePath(std::string_view path) {
    return cText(path).release();
}

std::vector<BatchChange> batchOf(const ConfigChange* changes, size_t count) {
    std::vector<BatchChange> batch;
    batch.reserve(count);
    // With a count of 0 the array is never touched.
    for (size_t i = 0; i < count; ++i) {
        const ConfigChange& change = changes[i];
        const BatchChange::Operation operation =
            change.operation == CFG_CHANGE_SET      ? BatchChange::Operation::set
            : change.operation == CFG_CHANGE_DELETE ? BatchChange::Operation::remove
                                                    : BatchChange::Operation::unknown;
        batch.push_back(BatchChange{operation, &change.key, &change.value});
    }
    return batch;
}

}  // namespace HostRecords
