// The rules of keys and shares (see rules.hpp).
#include "arrow_adapter/rules.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quelm::adapter {

namespace {

void append_utf8_escaped(std::string& out, uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

// Whether quote_key copies a code point's bytes as they are; control characters, invisible format
// and direction marks, noncharacters, private-use points and tags are escaped instead, so a
// message shows every code point a key holds.
bool printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
  if (cp == 0xad) return false;                      // soft hyphen
  if (cp >= 0x200b && cp <= 0x200f) return false;    // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202e) return false;    // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x206f) return false;    // invisible operators
  if (cp == 0xfeff) return false;                    // byte order mark
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;    // interlinear annotations
  // The mask matches any code point whose low 16 bits are FFFE or FFFF, in every plane.
  if ((cp & 0xfffe) == 0xfffe) return false;         // noncharacters
  if (cp >= 0xfdd0 && cp <= 0xfdef) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;    // private use
  if (cp >= 0xf0000) return false;                   // supplementary private use
  if (cp >= 0xe0000 && cp <= 0xe007f) return false;  // tags
  return true;
}

// A text key in double quotes with escapes.
std::string quote_key(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Decode one UTF-8 sequence (texts come from Python str, so they are well formed;
    // a stray byte is shown as its own escape).
    uint32_t cp = c;
    size_t len = 1;
    // The lead byte picks the sequence length, and each branch needs its continuation bytes inside
    // the text, so no read passes its end; e.g. bytes C3 A9 give cp = (0x03 << 6) | 0x29 = 0xe9,
    // len 2.
    if (c >= 0xf0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3fu) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3fu);
      len = 4;
    } else if (c >= 0xe0 && i + 2 < text.size()) {
      cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
      len = 3;
    } else if (c >= 0xc0 && i + 1 < text.size()) {
      cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
      len = 2;
    } else if (c >= 0x80) {
      append_utf8_escaped(out, c);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(cp)) {
          // A printable character keeps its original len bytes; it is not re-encoded from cp.
          out.append(text.substr(i, len));
        } else {
          append_utf8_escaped(out, cp);
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Category keys

int64_t float_key_code(double value) {
  // The bounds checks come before the cast, since casting a double outside the int64 range is
  // undefined; inside it the cast truncates toward zero, e.g. -2.7 gives -2.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

Result<int64_t> key_code(const TargetKey& key, const std::string& column, const Labels* labels) {
  // No labels means the column's codes are the integers themselves, so an integer key is its own
  // code.
  if (labels == nullptr) {
    if (!key.is_int()) {
      return Error{"Target key " + display_key(key) + " for column '" + column +
                   "' is text, but that column holds numeric category codes"};
    }
    return key.as_int();
  }
  if (key.is_int()) {
    return Error{"Target key " + display_key(key) + " for column '" + column +
                 "' is numeric, but that column holds text category codes"};
  }
  // find gives the label's position, which is the text column's category code, or -1 for a text
  // that never occurred.
  const int64_t code = labels->find(key.as_text());
  if (code < 0) return Error{"Target key " + display_key(key) + " for column '" + column + "' is not a category in the data"};
  return code;
}

Result<engine::MatchedTargets> match_targets(const TargetSet& targets, const ColumnLabels& labels) {
  engine::MatchedTargets out;
  out.reserve(targets.entries().size());
  for (const auto& [column, shares] : targets.entries()) {
    auto found = labels.find(column);
    // A column without an entry in labels is read as numeric.
    const Labels* text_labels = found == labels.end() ? nullptr : found->second;
    std::unordered_map<int64_t, double> codes;
    codes.reserve(shares.size());
    for (const auto& [key, share] : shares) {
      const int64_t code = QUELM_TRY(key_code(key, column, text_labels));
      // When two keys give the same code, the later share replaces the earlier one.
      codes[code] = share;
    }
    out.emplace_back(column, std::move(codes));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Keys as text

std::string display_key(const TargetKey& key) {
  return key.is_int() ? integer_key_text(key.as_int()) : quote_key(key.as_text());
}

std::string integer_key_text(int64_t value) { return std::to_string(value); }

std::string float_key_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Without a precision, to_chars writes the shortest text that reads back; fixed notation of the
  // largest double needs about 309 digits before the point, which 512 bytes hold.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

void join_group_key(std::string& key, std::string_view next) {
  // E.g. "north" followed by "a" gives "north||a".
  key += "||";
  key += next;
}

// ---------------------------------------------------------------------------------------
// Shares

std::unordered_map<std::string, double> group_total_shares(const std::vector<std::pair<std::string, double>>& totals) {
  // The divisor is chosen once from all the totals, so every group's share is read on the same
  // scale; a key given twice keeps its later share.
  const double divisor = engine::share_divisor(totals);
  std::unordered_map<std::string, double> shares;
  for (const auto& [key, share] : totals) shares[key] = engine::as_proportion(share, divisor);
  return shares;
}

}  // namespace quelm::adapter
