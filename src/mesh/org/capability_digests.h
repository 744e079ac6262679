// The organisation capability digests of a set of capability tags: one
// `identity::org_capability_digest` per tag, over the tag's canonical text.
// The sequence is lazy: each step renders one tag into one fresh string and
// digests it; the order is the set's and carries no meaning (callers that
// compare sets of digests sort them and keep each once).
#pragma once

#include <cstddef>
#include <iterator>

#include "capability/tag.h"
#include "identity/org.h"

namespace zor::mesh {

class OrgCapabilityDigests {
public:
    explicit OrgCapabilityDigests(const capability::TagSet& tags) : tags_(&tags) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = identity::Bytes32;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = value_type;

        iterator() = default;
        explicit iterator(capability::TagSet::const_iterator it) : it_(it) {}
        value_type operator*() const { return identity::org_capability_digest(it_->to_text()); }
        iterator& operator++() {
            ++it_;
            return *this;
        }
        iterator operator++(int) {
            auto old = *this;
            ++it_;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

    private:
        capability::TagSet::const_iterator it_{};
    };

    iterator begin() const { return iterator(tags_->begin()); }
    iterator end() const { return iterator(tags_->end()); }

private:
    const capability::TagSet* tags_;
};

inline OrgCapabilityDigests org_capability_digests(const capability::TagSet& tags) {
    return OrgCapabilityDigests(tags);
}

}  // namespace zor::mesh
