#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace vd {
namespace {

// One iconv conversion. At a character the target lacks (or malformed input)
// `on_bad(position, bytes_left, &out)` either appends a substitute and
// returns how many input bytes to skip, or returns 0 to stop; Convert then
// returns false with `*stop` (if given) at that character.
template <typename OnBad>
bool Convert(const char* to, const char* from, std::string_view in, std::string* out, OnBad on_bad,
             const char** stop = nullptr) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  out->reserve(in.size() * 2 + 8);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char buf[512];
  bool complete = true;
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out->append(buf, static_cast<size_t>(dst - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: one input character that cannot be converted.
      const size_t skip = on_bad(reinterpret_cast<const unsigned char*>(src), src_left, out);
      if (skip == 0) {
        complete = false;
        if (stop) *stop = src;
        break;
      }
      src += skip;
      src_left -= skip;
    }
  }
  iconv_close(cd);
  return complete;
}

size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
  size_t n = 1;
  if (p[0] >= 0xF0)
    n = 4;
  else if (p[0] >= 0xE0)
    n = 3;
  else if (p[0] >= 0xC0)
    n = 2;
  // Stop early at a byte that is not a continuation byte.
  size_t i = 1;
  while (i < n && i < left && (p[i] & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  Convert("CP1251", "UTF-8", utf8, &out, [](const unsigned char* p, size_t left, std::string* o) {
    o->push_back('?');
    return Utf8SequenceLength(p, left);
  });
  return out;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
  std::string out;
  Convert("UTF-8", "CP1251", cp1251, &out, [](const unsigned char*, size_t, std::string* o) {
    o->append("\xEF\xBF\xBD");
    return size_t{1};
  });
  return out;
}

std::optional<std::string> Utf8ToCp1251Exact(std::string_view utf8, std::string* bad) {
  std::string out;
  const char* stop = nullptr;
  if (Convert(
          "CP1251", "UTF-8", utf8, &out,
          [](const unsigned char*, size_t, std::string*) { return size_t{0}; }, &stop)) {
    return out;
  }
  if (bad) {
    const size_t left = utf8.size() - static_cast<size_t>(stop - utf8.data());
    bad->assign(stop, Utf8SequenceLength(reinterpret_cast<const unsigned char*>(stop), left));
  }
  return std::nullopt;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, C0/C1 or F5..FF as a lead
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vd
