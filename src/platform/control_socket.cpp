#include "platform/control_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace vd {
namespace {

constexpr size_t kMaxRequest = 256;

std::string FormatReply(const ControlReply& reply) {
  std::string out = reply.ok ? "OK\n" : "ERR\n";
  out += reply.text;
  if (!reply.text.empty() && reply.text.back() != '\n') out += '\n';
  return out;
}

std::string MessageJson(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return nlohmann::json{{"message", text}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

}  // namespace

ControlServer::ControlServer(MainLoop& loop, std::string socket_path)
    : loop_(loop), path_(std::move(socket_path)), acceptor_(loop.executor()) {}

ControlServer::~ControlServer() {
  Close();
}

void ControlServer::Open() {
  ::unlink(path_.c_str());
  asio::local::stream_protocol::endpoint endpoint(path_);
  acceptor_.open(endpoint.protocol());
  // The socket file is created by bind; restrict it to the owner at once.
  mode_t old_mask = ::umask(0177);
  std::error_code ec;
  acceptor_.bind(endpoint, ec);
  ::umask(old_mask);
  if (ec) throw std::system_error(ec, "control socket " + path_);
  ::chmod(path_.c_str(), 0600);
  acceptor_.listen();
  Accept();
}

void ControlServer::Close() {
  if (!acceptor_.is_open()) return;
  std::error_code ec;
  acceptor_.close(ec);
  ::unlink(path_.c_str());
}

std::vector<std::string> ControlServer::items() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

void ControlServer::Register(const std::string& item, Handler handler) {
  handlers_[item] = [handler = std::move(handler)](Reply reply) { reply(handler()); };
}

void ControlServer::Dispatch(const std::string& request, Reply reply) {
  const size_t blank = request.find(' ');
  const std::string item = request.substr(0, blank);
  const std::string option = blank == std::string::npos ? "" : request.substr(blank + 1);
  if (!option.empty() && option != kControlJsonOption) {
    reply(ControlReply{false, "unknown option: " + option, nullptr});
    return;
  }
  if (!option.empty()) {
    // The JSON object takes the place of the text; an item of one message
    // that brings none gets {"message": text}.
    reply = [reply](ControlReply r) {
      if (r.ok) r.text = r.json.empty() ? MessageJson(r.text) : std::move(r.json);
      reply(std::move(r));
    };
  }
  auto it = handlers_.find(item);
  if (it == handlers_.end()) {
    reply(ControlReply{false, "unknown item: " + item, nullptr});
    return;
  }
  // The reply is written once, whether the handler answers or throws.
  auto answered = std::make_shared<bool>(false);
  Reply once = [answered, reply](ControlReply r) {
    if (*answered) return;
    *answered = true;
    reply(std::move(r));
  };
  try {
    it->second(once);
  } catch (const std::exception& e) {
    once(ControlReply{false, e.what(), nullptr});
  }
}

void ControlServer::Accept() {
  acceptor_.async_accept([this](const std::error_code& ec,
                                asio::local::stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      auto peer = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket));
      auto buffer = std::make_shared<asio::streambuf>(kMaxRequest);
      asio::async_read_until(
          *peer, *buffer, '\n', [this, peer, buffer](const std::error_code& rec, size_t n) {
            std::string item;
            if (!rec) {
              item.assign(asio::buffers_begin(buffer->data()),
                          asio::buffers_begin(buffer->data()) + n - 1);
            }
            auto write = [peer](ControlReply reply) {
              auto text = std::make_shared<std::string>(FormatReply(reply));
              asio::async_write(*peer, asio::buffer(*text),
                                [peer, text, after = reply.after](const std::error_code&, size_t) {
                                  std::error_code ignored;
                                  peer->shutdown(asio::socket_base::shutdown_both, ignored);
                                  peer->close(ignored);
                                  if (after) after();
                                });
            };
            if (rec) {
              write(ControlReply{false, "bad request", nullptr});
            } else {
              Dispatch(item, write);
            }
          });
    }
    Accept();
  });
}

int RunControlClient(const std::string& socket_path, const std::string& item, bool json) {
  try {
    asio::io_context context;
    asio::local::stream_protocol::socket socket(context);
    socket.connect(asio::local::stream_protocol::endpoint(socket_path));
    std::string request = item + (json ? std::string(" ") + kControlJsonOption : "") + "\n";
    asio::write(socket, asio::buffer(request));
    std::string reply;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    if (ec && ec != asio::error::eof) throw std::system_error(ec);
    const bool ok = reply.rfind("OK\n", 0) == 0;
    const auto body_start = reply.find('\n');
    const std::string body = body_start == std::string::npos ? reply : reply.substr(body_start + 1);
    (ok ? std::cout : std::cerr) << body << std::flush;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "no service answers on " << socket_path << ": " << e.what() << "\n";
    return 2;
  }
}

}  // namespace vd
