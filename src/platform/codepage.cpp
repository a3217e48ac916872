#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace vd {
namespace {

// One iconv conversion; on a character the target lacks (or malformed input)
// emits `substitute` and skips one input character of `skip_len` bytes.
template <typename SkipLen>
std::string Convert(const char* to, const char* from, std::string_view in, std::string_view substitute,
                    SkipLen skip_len) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  std::string out;
  out.reserve(in.size() * 2 + 8);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char buf[512];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: replace one input character and go on.
      size_t skip = skip_len(reinterpret_cast<const unsigned char*>(src), src_left);
      out.append(substitute);
      src += skip;
      src_left -= skip;
    }
  }
  iconv_close(cd);
  return out;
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
  return Convert("CP1251", "UTF-8", utf8, "?", Utf8SequenceLength);
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
  return Convert("UTF-8", "CP1251", cp1251, "\xEF\xBF\xBD", [](const unsigned char*, size_t) { return size_t{1}; });
}

}  // namespace vd
