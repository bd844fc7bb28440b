#include "components/single_instance/message.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/utf8.hpp"

namespace single_instance {

std::string socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '-' || c == '.') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

std::string encode_message(std::string_view working_folder, const std::vector<std::string>& arguments) {
  std::string out(working_folder);
  out.append(2, '\0');
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += arguments[i];
  }
  return out;
}

std::optional<Message> decode_message(std::string_view bytes) {
  if (!support::utf8::is_valid(bytes)) return std::nullopt;
  Message message;
  const std::size_t pair = bytes.find(std::string_view("\0\0", 2));
  if (pair == std::string_view::npos) {
    message.arguments.emplace_back();
    return message;
  }
  message.working_folder = std::string(bytes.substr(0, pair));
  std::string_view rest = bytes.substr(pair + 2);
  for (;;) {
    const std::size_t nul = rest.find('\0');
    message.arguments.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return message;
}

std::string current_working_folder() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return support::utf8::is_valid(buffer) ? buffer : std::string();
}

std::vector<std::string> current_arguments() {
  std::string all;
  if (std::FILE* in = std::fopen("/proc/self/cmdline", "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) all.append(buffer, n);
    std::fclose(in);
  }
  std::vector<std::string> arguments;
  std::string_view rest(all);
  // Every argument, the last one included, ends with a NUL byte.
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    arguments.push_back(support::utf8::decode_lossy(rest.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return arguments;
}

}  // namespace single_instance
