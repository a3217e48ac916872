#include "command/command_codec.h"

#include <cstdio>

namespace vd {

size_t ReadLengthField(std::string_view field) {
  if (field.size() != kLengthFieldSize) return 0;
  size_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

std::string LengthField(size_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04zu", n % 10000);
  return text;
}

CommandAnswer AnswerOk() {
  return {kAnswerOk, {}, false};
}
CommandAnswer AnswerError() {
  return {kAnswerError, {}, false};
}
CommandAnswer NoAnswer() {
  return {};
}

CommandAnswer AnswerData(std::string data) {
  if (data.size() > kMaxAnswerData) return AnswerError();
  CommandAnswer answer{"ANS" + LengthField(data.size()), std::move(data), false};
  return answer;
}

void RequestReader::Feed(std::string_view bytes, std::vector<CommandRequest>* out) {
  pending_.append(bytes);
  size_t pos = 0;
  for (;;) {
    if (pending_.size() - pos < kCommandCodeSize) break;
    const std::string_view code(pending_.data() + pos, kCommandCodeSize);
    const std::optional<Framing> framing = framing_of_(code);
    if (!framing) {  // not in the table: no answer, the next 3 bytes are the next code
      pos += kCommandCodeSize;
      continue;
    }
    size_t need = kCommandCodeSize;
    size_t body = 0;
    if (*framing != Framing::kCodeOnly) {
      need += kLengthFieldSize;
      if (pending_.size() - pos < need) break;
      if (*framing == Framing::kLengthAndBody) {
        body = ReadLengthField(
            std::string_view(pending_.data() + pos + kCommandCodeSize, kLengthFieldSize));
        need += body;
      }
    }
    if (pending_.size() - pos < need) break;
    out->push_back(CommandRequest{std::string(code), pending_.substr(pos + need - body, body)});
    pos += need;
  }
  pending_.erase(0, pos);
}

}  // namespace vd
