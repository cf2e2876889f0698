/*
 * Builds a cbor::Value tree from libcbor's streaming decoder and writes one back with libcbor's
 * encoding helpers. Each stream callback turns one decoded header into a Value and hands it to a
 * Builder. The Builder keeps open arrays, maps, tags and indefinite-length strings on an explicit
 * stack, attaches finished items to the innermost one, and closes containers once their expected
 * count is reached. decode_first calls cbor_stream_decode repeatedly, advancing by the bytes each
 * call read, until the Builder holds a root item or has recorded an error. encode walks the tree
 * recursively, writing each header followed by its contents.
 */
#include "web/authwebauthn/cbor.hpp"

#include <cbor.h>

#include <limits>
#include <set>
#include <tuple>

namespace vost::authwebauthn::cbor {

// Negative values are stored as -1-v, computed as -(v+1) so it stays in range even for the int64
// minimum; -5 is stored as 4.
Value Value::integer(std::int64_t v) {
  Value out;
  if (v >= 0) {
    out.type = Type::unsigned_integer;
    out.number = static_cast<std::uint64_t>(v);
  } else {
    out.type = Type::negative_integer;
    out.number = static_cast<std::uint64_t>(-(v + 1));
  }
  return out;
}

Value Value::byte_string(std::string b) {
  Value out;
  out.type = Type::bytes;
  out.data = std::move(b);
  return out;
}

Value Value::text_string(std::string t) {
  Value out;
  out.type = Type::text;
  out.data = std::move(t);
  return out;
}

Value Value::array_of(std::vector<Value> v) {
  Value out;
  out.type = Type::array;
  out.items = std::move(v);
  return out;
}

Value Value::map_of(std::vector<Value> alternating) {
  Value out;
  out.type = Type::map;
  out.items = std::move(alternating);
  return out;
}

std::optional<std::int64_t> Value::as_int() const {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type == Type::unsigned_integer && number <= max) return static_cast<std::int64_t>(number);
  // A stored number equal to the int64 maximum gives the int64 minimum; larger magnitudes give
  // nothing.
  if (type == Type::negative_integer && number <= max) return -static_cast<std::int64_t>(number) - 1;
  return std::nullopt;
}

// Linear scan in which the first integer key equal to key wins; a non-map has map_size 0, so the
// result is null.
const Value* Value::find(std::int64_t key) const {
  for (std::size_t i = 0; i < map_size(); ++i) {
    auto k = map_key(i).as_int();
    if (k && *k == key) return &map_value(i);
  }
  return nullptr;
}

// Only text keys match; a byte-string key with the same bytes does not.
const Value* Value::find(std::string_view key) const {
  for (std::size_t i = 0; i < map_size(); ++i) {
    const Value& k = map_key(i);
    if (k.type == Type::text && k.data == key) return &map_value(i);
  }
  return nullptr;
}

namespace {

struct Frame {
  Value value;
  std::uint64_t remaining = 0;  // items still expected (map: keys and values counted apart)
  // Indefinite frames are closed only by on_break, never by the count.
  bool indefinite = false;
};

struct Builder {
  std::vector<Frame> stack;
  std::optional<Value> root;
  std::size_t max_depth = default_max_depth;
  // Holds the first refusal reason; once it is set, open and leaf ignore further callbacks and
  // decode_first reports it.
  const char* error = nullptr;

  void refuse(const char* why) {
    if (!error) error = why;
  }

  // Attaches a finished item to the open container, closing every container it completes.
  void complete(Value v) {
    while (true) {
      // With no open container the item is the finished top-level item, and that ends
      // decode_first's loop.
      if (stack.empty()) {
        root = std::move(v);
        return;
      }
      Frame& top = stack.back();
      if (top.value.type == Type::bytes || top.value.type == Type::text) {
        // Chunk of an indefinite-length string: same major type, definite length.
        if (v.type != top.value.type) return refuse("cbor: malformed indefinite-length string");
        top.value.data += v.data;
        return;
      }
      top.value.items.push_back(std::move(v));
      if (top.indefinite) return;
      // Map counts are twice the entry count, so a map of two entries closes after its fourth
      // item.
      if (--top.remaining > 0) return;
      // The closed container becomes the item to attach on the next pass, so one leaf can close
      // several nested containers.
      v = std::move(top.value);
      stack.pop_back();
      if (v.type == Type::map) {
        // Duplicates are checked when a map closes, once all its keys are known.
        if (!unique_keys(v)) return refuse("cbor: duplicate map key");
      }
    }
  }

  static bool unique_keys(const Value& map) {
    // Keys compare by type, number and string bytes, so the integer 1 and the text "1" count as
    // different keys.
    std::set<std::tuple<int, std::uint64_t, std::string>> seen;
    for (std::size_t i = 0; i < map.map_size(); ++i) {
      const Value& k = map.map_key(i);
      if (!seen.emplace(static_cast<int>(k.type), k.number, k.data).second) return false;
    }
    return true;
  }

  void open(Value v, std::uint64_t count, bool indefinite) {
    if (error) return;
    // Depth counts open frames, so with the default 16 a seventeenth nested container is refused;
    // the check runs before the empty-container shortcut, so empty containers count too.
    if (stack.size() >= max_depth) return refuse("cbor: nesting too deep");
    if (!indefinite && count == 0) {
      if (v.type == Type::map) v.items.clear();
      // An empty definite container is finished at once, because no item would ever arrive to
      // count its frame down.
      return complete(std::move(v));
    }
    stack.push_back(Frame{std::move(v), count, indefinite});
  }

  void leaf(Value v) {
    if (error) return;
    complete(std::move(v));
  }
};

// The void pointer is the Builder that decode_first passes to cbor_stream_decode.
Builder& ctx(void* p) { return *static_cast<Builder*>(p); }

Value make(Type t) {
  Value v;
  v.type = t;
  return v;
}

void on_uint(void* p, std::uint64_t n) {
  Value v = make(Type::unsigned_integer);
  v.number = n;
  ctx(p).leaf(std::move(v));
}
void on_negint(void* p, std::uint64_t n) {
  Value v = make(Type::negative_integer);
  v.number = n;
  ctx(p).leaf(std::move(v));
}
// libcbor reports integers by width, and every width lands in the same 64-bit Value.
void on_u8(void* p, std::uint8_t n) { on_uint(p, n); }
void on_u16(void* p, std::uint16_t n) { on_uint(p, n); }
void on_u32(void* p, std::uint32_t n) { on_uint(p, n); }
void on_n8(void* p, std::uint8_t n) { on_negint(p, n); }
void on_n16(void* p, std::uint16_t n) { on_negint(p, n); }
void on_n32(void* p, std::uint32_t n) { on_negint(p, n); }

void on_bytes(void* p, cbor_data data, std::size_t size) {
  Value v = make(Type::bytes);
  v.data.assign(reinterpret_cast<const char*>(data), size);
  ctx(p).leaf(std::move(v));
}
void on_text(void* p, cbor_data data, std::size_t size) {
  Value v = make(Type::text);
  v.data.assign(reinterpret_cast<const char*>(data), size);
  ctx(p).leaf(std::move(v));
}
void on_bytes_start(void* p) { ctx(p).open(make(Type::bytes), 0, true); }
void on_text_start(void* p) { ctx(p).open(make(Type::text), 0, true); }
void on_array(void* p, std::size_t n) { ctx(p).open(make(Type::array), n, false); }
void on_indef_array(void* p) { ctx(p).open(make(Type::array), 0, true); }
void on_map(void* p, std::size_t n) {
  // The frame counts keys and values separately, so the entry count is doubled; this guard keeps
  // the doubling from wrapping.
  if (n > std::numeric_limits<std::uint64_t>::max() / 2) return ctx(p).refuse("cbor: map too large");
  ctx(p).open(make(Type::map), 2 * static_cast<std::uint64_t>(n), false);
}
void on_indef_map(void* p) { ctx(p).open(make(Type::map), 0, true); }
void on_tag(void* p, std::uint64_t n) {
  // The decoder refuses tags 6 to 20 in their one-byte form, so they are refused in every
  // form: a value is read the same way however it was written.
  if (n >= 6 && n <= 20) return ctx(p).refuse("cbor: malformed data");
  Value v = make(Type::tag);
  v.number = n;
  // A tag frame expects exactly one item, its tagged content.
  ctx(p).open(std::move(v), 1, false);
}
void on_float(void* p, float f) {
  Value v = make(Type::floating);
  v.real = f;
  ctx(p).leaf(std::move(v));
}
void on_double(void* p, double d) {
  Value v = make(Type::floating);
  v.real = d;
  ctx(p).leaf(std::move(v));
}
void on_null(void* p) { ctx(p).leaf(make(Type::null)); }
void on_undefined(void* p) { ctx(p).leaf(make(Type::undefined)); }
void on_bool(void* p, bool b) {
  Value v = make(Type::boolean);
  v.flag = b;
  ctx(p).leaf(std::move(v));
}
void on_break(void* p) {
  Builder& b = ctx(p);
  if (b.error) return;
  // A break is accepted only while an indefinite container or string is the innermost open frame.
  if (b.stack.empty() || !b.stack.back().indefinite) return b.refuse("cbor: unexpected break");
  Frame& top = b.stack.back();
  // An odd item count means the last key has no value.
  if (top.value.type == Type::map && top.value.items.size() % 2 != 0) return b.refuse("cbor: map without value");
  Value v = std::move(top.value);
  b.stack.pop_back();
  if (v.type == Type::map && !Builder::unique_keys(v)) return b.refuse("cbor: duplicate map key");
  b.complete(std::move(v));
}

const cbor_callbacks& callbacks() {
  // Built once on first use; callbacks not assigned here keep their cbor_empty_callbacks defaults.
  static const cbor_callbacks cb = [] {
    cbor_callbacks c = cbor_empty_callbacks;
    c.uint8 = on_u8;
    c.uint16 = on_u16;
    c.uint32 = on_u32;
    c.uint64 = on_uint;
    c.negint8 = on_n8;
    c.negint16 = on_n16;
    c.negint32 = on_n32;
    c.negint64 = on_negint;
    c.byte_string = on_bytes;
    c.byte_string_start = on_bytes_start;
    c.string = on_text;
    c.string_start = on_text_start;
    c.array_start = on_array;
    c.indef_array_start = on_indef_array;
    c.map_start = on_map;
    c.indef_map_start = on_indef_map;
    c.tag = on_tag;
    // Half and single precision both arrive as float and are widened to double in Value::real.
    c.float2 = on_float;
    c.float4 = on_float;
    c.float8 = on_double;
    c.null = on_null;
    c.undefined = on_undefined;
    c.boolean = on_bool;
    c.indef_break = on_break;
    return c;
  }();
  return cb;
}

}  // namespace

Result<Decoded> decode_first(std::string_view bytes, std::size_t max_depth) {
  Builder b;
  b.max_depth = max_depth;
  std::size_t pos = 0;
  while (!b.root) {
    // Running out of input before the root item is finished means the item is truncated.
    if (pos >= bytes.size()) return fail("cbor: unexpected end of data", ErrorKind::invalid);
    auto r = cbor_stream_decode(reinterpret_cast<cbor_data>(bytes.data() + pos), bytes.size() - pos, &callbacks(), &b);
    if (r.status == CBOR_DECODER_NEDATA) return fail("cbor: unexpected end of data", ErrorKind::invalid);
    // A zero-byte read would leave pos unchanged and loop forever, so it is treated as malformed.
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0) return fail("cbor: malformed data", ErrorKind::invalid);
    if (b.error) return fail(b.error, ErrorKind::invalid);
    // Each call reads one item header, plus a definite string's bytes, and fires one callback.
    pos += r.read;
  }
  // pos is now the number of bytes the first item took, which callers use to find what follows.
  return Decoded{std::move(*b.root), pos};
}

Result<Value> decode(std::string_view bytes, std::size_t max_depth) {
  auto d = decode_first(bytes, max_depth);
  if (!d) return fail(d.error());
  // A decoded size short of the input means bytes follow the first item.
  if (d->size != bytes.size()) return fail("cbor: trailing data", ErrorKind::invalid);
  return std::move(d->value);
}

namespace {

void put(std::string& out, const unsigned char* buf, std::size_t n) { out.append(reinterpret_cast<const char*>(buf), n); }

void encode_into(std::string& out, const Value& v) {
  // Sixteen bytes hold any CBOR header, the longest of which is nine bytes.
  unsigned char buf[16];
  std::size_t n = 0;
  switch (v.type) {
    case Type::unsigned_integer:
      n = cbor_encode_uint(v.number, buf, sizeof buf);
      put(out, buf, n);
      return;
    case Type::negative_integer:
      n = cbor_encode_negint(v.number, buf, sizeof buf);
      put(out, buf, n);
      return;
    case Type::bytes:
      n = cbor_encode_bytestring_start(v.data.size(), buf, sizeof buf);
      put(out, buf, n);
      out += v.data;
      return;
    case Type::text:
      n = cbor_encode_string_start(v.data.size(), buf, sizeof buf);
      put(out, buf, n);
      out += v.data;
      return;
    case Type::array:
      n = cbor_encode_array_start(v.items.size(), buf, sizeof buf);
      put(out, buf, n);
      for (const auto& item : v.items) encode_into(out, item);
      return;
    case Type::map:
      // Items alternate keys and values, so the header gives half their count.
      n = cbor_encode_map_start(v.items.size() / 2, buf, sizeof buf);
      put(out, buf, n);
      for (const auto& item : v.items) encode_into(out, item);
      return;
    case Type::tag:
      n = cbor_encode_tag(v.number, buf, sizeof buf);
      put(out, buf, n);
      // A tag is followed by its one item.
      for (const auto& item : v.items) encode_into(out, item);
      return;
    case Type::boolean:
      n = cbor_encode_bool(v.flag, buf, sizeof buf);
      put(out, buf, n);
      return;
    case Type::null:
      n = cbor_encode_null(buf, sizeof buf);
      put(out, buf, n);
      return;
    case Type::undefined:
      n = cbor_encode_undef(buf, sizeof buf);
      put(out, buf, n);
      return;
    case Type::floating:
      // Floats are always written as eight-byte doubles, whatever width they were read in.
      n = cbor_encode_double(v.real, buf, sizeof buf);
      put(out, buf, n);
      return;
  }
}

}  // namespace

std::string encode(const Value& value) {
  std::string out;
  encode_into(out, value);
  return out;
}

}  // namespace vost::authwebauthn::cbor
