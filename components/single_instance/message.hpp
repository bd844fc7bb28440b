// The single-instance socket's path and the message a later launch hands over on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace single_instance {

// A socket address holds at most this many bytes of path (104 with the terminator).
inline constexpr std::size_t kMaxSocketPath = 103;

// "/tmp/" + the identifier with every "-" and "." turned into "_" + "_si.sock".
std::string socket_path(std::string_view identifier);

// The hand-over message: the working folder, 0x00 0x00, then the arguments with one 0x00 between.
std::string encode_message(std::string_view working_folder, const std::vector<std::string>& arguments);

struct Message {
  std::string working_folder;
  std::vector<std::string> arguments;
  friend bool operator==(const Message&, const Message&) = default;
};
// Nothing when the bytes are not valid UTF-8. Without the pair 0x00 0x00 the folder is empty and there is
// one empty argument.
std::optional<Message> decode_message(std::string_view bytes);

// What this process sends: its working folder (empty when unknown or not UTF-8) and its command line, the
// program path first; bytes of an argument that are not UTF-8 become U+FFFD.
std::string current_working_folder();
std::vector<std::string> current_arguments();

}  // namespace single_instance
