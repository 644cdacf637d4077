// Groups: link messages, link info messages pointing into a fractal heap,
// listing a group's links and resolving object paths from the root group.
#include "base/utf8_text.h"
#include "formats/hdf5_impl.h"

namespace kyr::io {

using hdf5_detail::fail;
using hdf5_detail::HeapObjectKind;
using hdf5_detail::le_address;
using hdf5_detail::le_value;

namespace {

// Header message type codes that links_of matches against Message::type; a group's header may hold
// other message types, and links_of skips them.
constexpr uint8_t kLinkInfo = 2;
constexpr uint8_t kLink = 6;

}  // namespace

// Reads one link message, whether it comes from a header or from a heap object. The layout is
// version byte 1, a flags byte, optional fields chosen by flag bits, the name length, the name,
// and then the address for a hard link. Only a hard link (link type 0) is accepted; its address
// fills `out`.
Status Hdf5File::Impl::parse_link(const uint8_t* data, uint64_t size, LinkEntry* out) const {
    if (size < 2 || data[0] != 1) return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 link message in " + path);
    const uint8_t flags = data[1];
    uint8_t link_type = 0;
    uint64_t pos = 2;
    if (flags & 0x08) {
        if (size == 2) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 link message in " + path);
        link_type = data[2];
        pos = 3;
    }
    if (flags & 0x04) pos += 8;  // creation order
    if (flags & 0x10) pos += 1;  // character set
    // Flag bits 0-1 give the width of the name length field: 0 gives 1 byte, 1 gives 2, 2 gives 4
    // and 3 gives 8.
    const unsigned width = 1u << (flags & 3);
    // The optional fields may push pos past size, so pos > size is tested first; without that
    // test, the unsigned subtraction size - pos would wrap.
    if (pos > size || size - pos < width) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 link name in " + path);
    const uint64_t name_length = le_value(data + pos, width);
    pos += width;
    const uint64_t rest = size - pos;
    if (name_length > rest) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 link message in " + path);
    std::string name(reinterpret_cast<const char*>(data + pos), name_length);
    // Soft, external and user-defined links carry a path or other data
    // instead of an address, often fewer than O bytes: they are refused by
    // their type, not taken for truncated hard links.
    if (link_type != 0) {
        // Link type 1 is reported as soft. Every other nonzero type is reported as external.
        return fail(KYR_ERR_NOT_SUPPORTED, std::string(link_type == 1 ? "soft" : "external") + " HDF5 link '" +
                                               utf8::shown_text(name) + "' is not supported");
    }
    if (rest - name_length < offset_size) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 link message in " + path);
    out->name = std::move(name);
    // An address of all 0xFF bytes is stored as kUndefinedAddress.
    out->address = le_address(data + pos + name_length, offset_size);
    return {};
}

// Gathers a group's links in the order of its header messages. Link messages are decoded where
// they stand. A link info message adds every link object from its fractal heap. Results are cached
// by the exact path string, so "" and "/" name the same root but fill separate entries.
Status Hdf5File::Impl::links_of(const std::string& object_path, std::vector<LinkEntry>* out) const {
    if (const auto it = link_cache.find(object_path); it != link_cache.end()) {
        *out = it->second;
        return {};
    }
    std::vector<Message> messages;
    Status st = messages_at_path(object_path, &messages);
    if (!st.ok()) return st;

    std::vector<LinkEntry> links;
    // data is reused for each read; read_at replaces its contents every time.
    std::vector<uint8_t> data;
    for (const Message& m : messages) {
        if (m.type == kLink) {
            st = read_at(m.offset, m.size, &data);
            if (!st.ok()) return st;
            LinkEntry entry;
            st = parse_link(data.data(), data.size(), &entry);
            if (!st.ok()) return st;
            links.push_back(std::move(entry));
        } else if (m.type == kLinkInfo) {
            st = read_at(m.offset, m.size, &data);
            if (!st.ok()) return st;
            if (data.size() < 2) return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 link info message in " + path);
            // The maximum creation index (8 bytes) precedes the heap address
            // when flag bit 0 is set.
            const uint64_t at = (data[1] & 0x01) ? 10 : 2;
            if (data.size() < at + offset_size) {
                return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 link info message in " + path);
            }
            const uint64_t heap = le_address(data.data() + at, offset_size);
            // An undefined heap address means the group keeps no links in a heap, so the message
            // adds nothing.
            if (heap == hdf5_detail::kUndefinedAddress) continue;
            std::vector<Message> objects;
            st = heap_objects(heap, HeapObjectKind::links, &objects);
            if (!st.ok()) return st;
            for (const Message& object : objects) {
                st = read_at(object.offset, object.size, &data);
                if (!st.ok()) return st;
                LinkEntry entry;
                st = parse_link(data.data(), data.size(), &entry);
                if (!st.ok()) return st;
                links.push_back(std::move(entry));
            }
        }
    }
    // The list is cached only when every message decoded. After any failure nothing is stored, and
    // the next call reads the header again.
    link_cache[object_path] = links;
    *out = std::move(links);
    return {};
}

// Resolves the path to a header address, then takes that header's messages, which object_messages
// caches by address.
Status Hdf5File::Impl::messages_at_path(const std::string& object_path, std::vector<Message>* out) const {
    uint64_t address = 0;
    Status st = object_address(object_path, &address);
    if (!st.ok()) return st;
    return object_messages(address, out);
}

// Walks the path one component at a time from the root group. Each parent's links come from
// links_of. For "/a/b", links_of("/a") resolves "/a" through this same method, which caches it;
// "b" is then looked up among the links of "/a".
Status Hdf5File::Impl::object_address(const std::string& object_path, uint64_t* out) const {
    if (object_path.empty() || object_path == "/") {
        *out = root_address;
        return {};
    }
    if (const auto it = address_cache.find(object_path); it != address_cache.end()) {
        *out = it->second;
        return {};
    }
    std::string prefix;
    // The leading slash is optional. "a/b" and "/a/b" resolve alike but are cached under different
    // keys.
    size_t pos = object_path[0] == '/' ? 1 : 0;
    std::vector<LinkEntry> links;
    for (;;) {
        const size_t slash = object_path.find('/', pos);
        const size_t end = slash == std::string::npos ? object_path.size() : slash;
        // An empty component fails. Examples are "a//b" and a trailing slash as in "/a/", where
        // after "a" pos is 3 and end is also 3.
        if (end == pos) return fail(KYR_ERR_INVALID_ARGUMENT, "empty link name in HDF5 path " + object_path);
        const std::string component = object_path.substr(pos, end - pos);
        Status st = links_of(prefix, &links);
        if (!st.ok()) return st;
        const LinkEntry* found = nullptr;
        // When two links share a name, the first one listed wins.
        for (const LinkEntry& link : links) {
            if (link.name == component) {
                found = &link;
                break;
            }
        }
        if (found == nullptr) return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object not found: " + object_path);
        if (slash == std::string::npos) {
            address_cache[object_path] = found->address;
            *out = found->address;
            return {};
        }
        prefix += "/" + component;
        pos = slash + 1;
    }
}

// Public listing: checks the output and the open state, then returns the link names in the order
// links_of gives them.
Status Hdf5File::links(const std::string& group_path, std::vector<std::string>* names) const {
    Status st = hdf5_check_open(impl, names, "null name list");
    if (!st.ok()) return st;
    std::vector<Impl::LinkEntry> entries;
    st = impl->links_of(group_path, &entries);
    if (!st.ok()) return st;
    names->clear();
    for (auto& entry : entries) names->push_back(std::move(entry.name));
    return {};
}

}  // namespace kyr::io
