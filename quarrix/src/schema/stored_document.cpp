/*
 * Packs typed values into one growing byte buffer and rebuilds them from it. On the way in,
 * from_stored_bytes decodes the binary form and passes each field value through add_field_value to
 * add_value, which recurses into arrays and objects and returns an address. On the way out, value
 * hands that address to value_at_depth, which checks bounds, kinds and nesting before it builds
 * anything. The buffer is append-only here, so an address stays valid as more values are added,
 * but it has meaning only for the document that produced it.
 */
#include "quarrix/src/schema/stored_document.hpp"

#include <bit>
#include <cstring>

#include "quarrix/common/vint.hpp"
#include "quarrix/src/schema/pre_tokenized_json.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix {
namespace {

// Borrows the string's storage without copying, so the string must outlive the span. The
// temporaries passed in add_value live until the append call has returned, which is long enough.
std::span<const std::uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lowest byte first whatever the host byte order: 0x0102 becomes 02 01 00 00 00 00 00 00. u64_at
// in value_at_depth reverses this, so the two must change together.
std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

QuarrixError corrupt(const std::string& what) {
  return QuarrixError::data_corruption("stored document: " + what);
}

}  // namespace

StoredDocument::StoredDocument() {
  nodes_.reserve(1024);
  fields_.reserve(4);
}

// Writes no length, so the reader has to know the width from the kind: 8 bytes for numbers and
// dates, 16 for IP addresses. The bytes must not be a view into nodes_, because the insert may
// reallocate it.
std::uint32_t StoredDocument::append_fixed(std::span<const std::uint8_t> bytes) {
  const auto pos = static_cast<std::uint32_t>(nodes_.size());
  nodes_.insert(nodes_.end(), bytes.begin(), bytes.end());
  return pos;
}

std::uint32_t StoredDocument::append_length_prefixed(std::span<const std::uint8_t> bytes) {
  // Taken before the length is written, so the address points at the VInt and not at the first
  // payload byte. If the buffer holds 10 bytes and the length takes one, a 3-byte text gets
  // address 10 and its payload starts at 11.
  const auto pos = static_cast<std::uint32_t>(nodes_.size());
  vint_write_u64(bytes.size(), nodes_);
  nodes_.insert(nodes_.end(), bytes.begin(), bytes.end());
  return pos;
}

// Tries each alternative in turn; what is left at the end must be an object, or std::get throws.
// Null and bool add nothing to the buffer because their whole value fits in the address word.
ValueAddr StoredDocument::add_value(const OwnedValue& value) {
  const auto& v = value.variant();
  if (std::holds_alternative<NullValue>(v)) return {NodeKind::Null, 0};
  if (const auto* s = std::get_if<std::string>(&v)) return {NodeKind::String, append_length_prefixed(text_bytes(*s))};
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return {NodeKind::U64, append_fixed(le_bytes(*u))};
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    return {NodeKind::I64, append_fixed(le_bytes(static_cast<std::uint64_t>(*i)))};
  }
  if (const auto* f = std::get_if<double>(&v)) {
    return {NodeKind::F64, append_fixed(le_bytes(std::bit_cast<std::uint64_t>(*f)))};
  }
  if (const auto* d = std::get_if<DateTime>(&v)) {
    return {NodeKind::Date, append_fixed(le_bytes(static_cast<std::uint64_t>(d->timestamp_nanos)))};
  }
  if (const auto* fc = std::get_if<Facet>(&v)) return {NodeKind::Facet, append_length_prefixed(text_bytes(fc->encoded_str()))};
  if (const auto* b = std::get_if<Bytes>(&v)) return {NodeKind::Bytes, append_length_prefixed(b->data)};
  if (const auto* ip = std::get_if<IpAddr>(&v)) return {NodeKind::IpAddr, append_fixed(ip->octets)};
  if (const auto* bo = std::get_if<bool>(&v)) return {NodeKind::Bool, *bo ? 1U : 0U};
  if (const auto* p = std::get_if<PreTokenizedString>(&v)) {
    return {NodeKind::PreTokStr, append_length_prefixed(text_bytes(pre_tokenized_to_json(*p)))};
  }
  // The run is collected apart from nodes_ because each recursive add_value appends the child's
  // own bytes there. It is appended once all children are in, which gives the children-first order
  // that value_at_depth insists on.
  std::vector<std::uint8_t> run;
  auto push_addr = [&run](const ValueAddr& a) {
    run.push_back(static_cast<std::uint8_t>(a.kind));
    vint_write_u64(a.word, run);
  };
  if (const auto* a = std::get_if<OwnedArray>(&v)) {
    // For [true, null] the run holds kind 9 with word 1, then kind 0 with word 0. An empty array
    // stores an empty run and reads back as an empty array.
    for (const auto& item : *a) push_addr(add_value(item));
    return {NodeKind::Array, append_length_prefixed(run)};
  }
  const auto& o = std::get<OwnedObject>(v);
  // Each entry contributes two addresses, key then item. The reader pairs them by position, so
  // this order is part of the format.
  for (const auto& [key, item] : o) {
    push_addr({NodeKind::String, append_length_prefixed(text_bytes(key))});
    push_addr(add_value(item));
  }
  return {NodeKind::Object, append_length_prefixed(run)};
}

Status StoredDocument::add_field_value(std::uint32_t field, const OwnedValue& value) {
  // Checked before add_value so that a rejected field leaves the buffer untouched. 65535 is still
  // accepted, and the cast below then loses nothing.
  if (field > 0xFFFF) return fail(QuarrixError::invalid_argument("support only up to u16::MAX field ids"));
  const ValueAddr addr = add_value(value);
  fields_.push_back({static_cast<std::uint16_t>(field), addr});
  return {};
}

Result<StoredDocument> StoredDocument::from_stored_bytes(std::span<const std::uint8_t> bytes,
                                                         std::uint8_t store_version) {
  auto fields = decode_document(bytes, store_version);
  if (!fields) return fail(fields.error());
  StoredDocument doc;
  // A field that occurs several times gets one entry per value, in decoded order. The first
  // failure drops the partly built document.
  for (const auto& [field, value] : *fields) {
    if (auto st = doc.add_field_value(field, value); !st) return fail(st.error());
  }
  return doc;
}

Result<OwnedValue> StoredDocument::value(const ValueAddr& addr) const { return value_at_depth(addr, 0); }

Result<OwnedValue> StoredDocument::value_at_depth(const ValueAddr& addr, int depth) const {
  const std::span<const std::uint8_t> all(nodes_);
  auto fixed = [&](std::size_t n) -> Result<std::span<const std::uint8_t>> {
    // Testing the start first keeps the subtraction from wrapping below zero. With 20 bytes in the
    // buffer, word 16 and n 8, 4 bytes are left and the read is refused.
    if (addr.word > all.size() || all.size() - addr.word < n) return fail(corrupt("value runs past the node buffer"));
    return all.subspan(addr.word, n);
  };
  auto prefixed = [&]() -> Result<std::span<const std::uint8_t>> {
    if (addr.word > all.size()) return fail(corrupt("value runs past the node buffer"));
    auto len = read_vint_u32(all.subspan(addr.word));
    if (!len) return fail(corrupt(len.error().message()));
    // The second part of the VInt result is the number of bytes it took up, so the payload starts
    // right after it.
    const std::size_t start = addr.word + len->second;
    if (all.size() - start < len->first) return fail(corrupt("value runs past the node buffer"));
    return all.subspan(start, len->first);
  };
  auto u64_at = [&]() -> Result<std::uint64_t> {
    auto b = fixed(8);
    if (!b) return fail(b.error());
    std::uint64_t v = 0;
    // Runs from byte 7 down to byte 0 because the lowest byte was stored first.
    for (int i = 7; i >= 0; --i) v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
    return v;
  };
  auto as_text = [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); };

  switch (addr.kind) {
    case NodeKind::Null:
      return OwnedValue();
    case NodeKind::Bool:
      return OwnedValue(addr.word != 0);
    case NodeKind::String:
    case NodeKind::Facet:
    case NodeKind::Bytes:
    case NodeKind::PreTokStr: {
      auto b = prefixed();
      if (!b) return fail(b.error());
      if (addr.kind == NodeKind::String) return OwnedValue(as_text(*b));
      if (addr.kind == NodeKind::Facet) return OwnedValue(Facet::from_encoded(as_text(*b)));
      if (addr.kind == NodeKind::Bytes) return OwnedValue(Bytes{{b->begin(), b->end()}});
      // Text that does not parse here is reported as an I/O error, unlike the corruption errors
      // used for bad addresses and runs.
      auto p = pre_tokenized_from_json(as_text(*b));
      if (!p) return fail(QuarrixError(IoError::other("Failed to parse string data as PreTokenizedString.")));
      return OwnedValue(std::move(*p));
    }
    case NodeKind::U64:
    case NodeKind::I64:
    case NodeKind::F64:
    case NodeKind::Date: {
      auto v = u64_at();
      if (!v) return fail(v.error());
      if (addr.kind == NodeKind::U64) return OwnedValue(*v);
      if (addr.kind == NodeKind::I64) return OwnedValue(static_cast<std::int64_t>(*v));
      if (addr.kind == NodeKind::F64) return OwnedValue(std::bit_cast<double>(*v));
      return OwnedValue(DateTime{static_cast<std::int64_t>(*v)});
    }
    case NodeKind::IpAddr: {
      auto b = fixed(16);
      if (!b) return fail(b.error());
      IpAddr ip;
      std::memcpy(ip.octets.data(), b->data(), 16);
      return OwnedValue(ip);
    }
    case NodeKind::Array:
    case NodeKind::Object: {
      // Counts containers only: the outermost one is at depth 0, and a scalar inside the deepest
      // permitted container is still read. This also limits the recursion on the stack.
      if (depth >= kMaxValueDepth) return fail(corrupt("values nested too deep"));
      auto run = prefixed();
      if (!run) return fail(run.error());
      std::vector<ValueAddr> children;
      std::span<const std::uint8_t> rest = *run;
      while (!rest.empty()) {
        const std::uint8_t kind = rest[0];
        // Array has the highest kind number, 12, so 13 and above are refused before the cast can
        // produce a value outside the enum.
        if (kind > static_cast<std::uint8_t>(NodeKind::Array)) {
          return fail(corrupt("Invalid value type id: " + std::to_string(kind)));
        }
        auto word = read_vint_u32(rest.subspan(1));
        if (!word) return fail(corrupt(word.error().message()));
        children.push_back({static_cast<NodeKind>(kind), word->first});
        // Moves past the kind byte and the word, so the loop advances by at least one byte each
        // time and ends.
        rest = rest.subspan(1 + word->second);
      }
      // A child's bytes always come before the run naming it, which bounds the walk.
      for (const ValueAddr& c : children) {
        // Null and bool are exempt because their word is a value, not a position. In a document
        // holding just [true], the run sits at position 0 and the child's word is 1, which would
        // otherwise be refused.
        if (c.kind != NodeKind::Null && c.kind != NodeKind::Bool && c.word >= addr.word) {
          return fail(corrupt("child value does not precede its parent"));
        }
      }
      if (addr.kind == NodeKind::Array) {
        OwnedArray items;
        items.reserve(children.size());
        for (const ValueAddr& c : children) {
          auto item = value_at_depth(c, depth + 1);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        return OwnedValue(std::move(items));
      }
      if (children.size() % 2 != 0) return fail(corrupt("object entry without a value"));
      OwnedObject entries;
      entries.reserve(children.size() / 2);
      for (std::size_t k = 0; k < children.size(); k += 2) {
        // This check is what makes the std::get_if below certain to find a string, so its result
        // can be dereferenced.
        if (children[k].kind != NodeKind::String) return fail(corrupt("object key is not a string"));
        auto key = value_at_depth(children[k], depth + 1);
        if (!key) return key;
        auto item = value_at_depth(children[k + 1], depth + 1);
        if (!item) return item;
        entries.emplace_back(std::move(*std::get_if<std::string>(&key->variant())), std::move(*item));
      }
      return OwnedValue(std::move(entries));
    }
  }
  // Reached when the caller's own address carries a kind outside the enum; children were already
  // checked while their run was read.
  return fail(corrupt("Invalid value type id: " + std::to_string(static_cast<int>(addr.kind))));
}

}  // namespace quarrix
